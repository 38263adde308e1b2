// native window module
