#pragma once
// Operating systems given as CPE names (cpe:/o:microsoft:windows_10 or
// cpe:2.3:o:...) turned into names a person reads, "Microsoft Windows 10".
#include <string>
#include <string_view>

namespace tallywick::pages {

// The readable name of `os`; text that is not a CPE name comes back unchanged.
// Several CPE names in one text (one per line or separated by "|") give their
// names joined by " / ".
std::string readable_os(std::string_view os);

}  // namespace tallywick::pages
