// Sorting by a click on a column heading, a filter field for long tables, and
// pages of rows. The pages work without this file: they show their first rows
// and a CSV link. A table may carry its whole list as JSON (data-rows names a
// <script type="application/json">, data-template the row partial the server
// laid out its own first rows with); sort and filter then act on every row of
// the list, and only the rows of the page shown are ever built, so 100 000
// rows cost no more layout than 200. The server writes every text a row shows:
// this file formats nothing of its own.
(function () {
  "use strict";

  var FILTER_FROM = 15;  // rows at which a table gets a filter field
  var PAGE = 200;        // rows laid out at a time

  // Counts in the pager and the filter note, as the pages write them ("12,345").
  function countText(n) { return n.toLocaleString("en"); }

  // The row partial, as the server's templates read it: {{name}} writes a
  // field's text escaped; {{#name}}…{{/name}} keeps its content when the field
  // is set (anything but false, null or an empty list; a list repeats it for
  // each item, whose own fields are looked up first); {{^name}}…{{/name}} keeps
  // it when the field is not set.
  function compile(source) {
    var tag = /\{\{\s*([#^\/]?)\s*([\w.]+)\s*\}\}/g;
    var root = [], open = [root], at = 0, m;
    while ((m = tag.exec(source))) {
      var parts = open[open.length - 1];
      if (m.index > at) parts.push(source.slice(at, m.index));
      at = tag.lastIndex;
      if (m[1] === "#" || m[1] === "^") {
        var section = { name: m[2], inverted: m[1] === "^", body: [] };
        parts.push(section);
        open.push(section.body);
      } else if (m[1] === "/") {
        if (open.length > 1) open.pop();
      } else {
        parts.push({ name: m[2] });
      }
    }
    if (at < source.length) open[open.length - 1].push(source.slice(at));
    return root;
  }

  function isSet(v) {
    return !(v === false || v === null || v === undefined || (Array.isArray(v) && v.length === 0));
  }

  function lookup(scopes, name) {
    for (var i = scopes.length - 1; i >= 0; i--) {
      var s = scopes[i];
      if (s && typeof s === "object" && !Array.isArray(s) && Object.prototype.hasOwnProperty.call(s, name)) return s[name];
    }
    return undefined;
  }

  var ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&apos;" };
  function escapeHtml(v) { return String(v).replace(/[&<>"']/g, function (c) { return ENTITIES[c]; }); }

  function fill(parts, scopes) {
    var out = "";
    for (var i = 0; i < parts.length; i++) {
      var p = parts[i];
      if (typeof p === "string") { out += p; continue; }
      var v = lookup(scopes, p.name);
      if (!p.body) {
        if (typeof v === "string" || typeof v === "number") out += escapeHtml(v);
      } else if (p.inverted) {
        if (!isSet(v)) out += fill(p.body, scopes);
      } else if (Array.isArray(v)) {
        for (var k = 0; k < v.length; k++) out += fill(p.body, scopes.concat([v[k]]));
      } else if (isSet(v)) {
        out += fill(p.body, scopes.concat([v]));
      }
    }
    return out;
  }

  function cellKey(cell) {
    if (!cell) return "";
    var v = cell.getAttribute("data-sort");
    return v !== null ? v : cell.textContent.replace(/\s+/g, " ").trim();
  }

  // "12,345", "-7", "93.5 %" read as numbers; dashes and blanks as no value.
  function asNumber(text) {
    if (typeof text === "number") return text;
    var t = String(text).replace(/[,\u202f\u00a0 %]/g, "").replace(/^\+/, "");
    if (t === "" || !/^-?\d+(\.\d+)?$/.test(t)) return null;
    return Number(t);
  }

  function isEmpty(v) { return v === null || v === undefined || v === "" || v === "\u2014" || v === "-"; }

  // A text key that compares with < as a numeric, case- and accent-blind
  // collation would ("host9" before "host10", "10.0.0.9" before "10.0.0.10"),
  // many times faster than Intl.Collator on 100 000 rows.
  function textKey(t) {
    t = String(t).toLowerCase();
    if (/[^\x00-\x7f]/.test(t)) t = t.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
    return t.replace(/\d+/g, function (run) {
      run = run.replace(/^0+(?=\d)/, "");
      return String.fromCharCode(0x30 + Math.min(run.length, 40)) + run;
    });
  }

  var IPV4 = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

  function ipNumber(text) {
    var p = String(text).split(".");
    return ((+p[0] * 256 + +p[1]) * 256 + +p[2]) * 256 + +p[3];
  }

  function Table(table) {
    this.table = table;
    this.body = table.tBodies[0];
    this.keys = {};
    this.heads = [];
    this.page = 0;
    this.query = "";
    var data = table.getAttribute("data-rows") && document.getElementById(table.getAttribute("data-rows"));
    var tpl = table.getAttribute("data-template") && document.getElementById(table.getAttribute("data-template"));
    if (data && tpl) {
      var parsed = JSON.parse(data.textContent);
      this.names = parsed.fields;
      this.fields = {};
      for (var f = 0; f < parsed.fields.length; f++) this.fields[parsed.fields[f]] = f;
      this.values = parsed.rows;
      this.shared = parsed.shared || {};
      this.searched = (parsed.search || parsed.fields).map(function (name) { return this.fields[name]; }, this);
      this.partial = compile(tpl.textContent);
      this.holder = document.createElement("template");
      this.nodes = new Array(this.values.length);
      this.count = this.values.length;
    } else {
      this.nodes = Array.prototype.slice.call(this.body.rows);
      this.count = this.nodes.length;
    }
    // Rows holding form controls stay in the document (a ticked box on
    // another page is still sent); they are hidden rather than taken out.
    this.keepRows = !this.values && !!this.body.querySelector("input, select, textarea");
    this.order = null;  // row indexes in the order sorted, null while unsorted
    this.view = null;   // the indexes that pass the filter, in order
  }

  Table.prototype.field = function (row, name) {
    var k = this.fields[name];
    return k === undefined ? "" : this.values[row][k];
  };

  // One row laid out by the partial from its fields.
  Table.prototype.build = function (row) {
    var scope = {}, v = this.values[row];
    for (var i = 0; i < this.names.length; i++) scope[this.names[i]] = v[i];
    this.holder.innerHTML = fill(this.partial, [this.shared, scope]);
    return this.holder.content.firstElementChild;
  };

  Table.prototype.node = function (row) {
    if (!this.nodes[row]) this.nodes[row] = this.build(row);
    return this.nodes[row];
  };

  // Sort keys of one column, computed once per column.
  Table.prototype.columnKeys = function (col, th) {
    if (this.keys[col]) return this.keys[col];
    var raw = new Array(this.count), i;
    if (this.values) {
      var k = this.fields[th.getAttribute("data-key")];
      for (i = 0; i < this.count; i++) raw[i] = this.values[i][k];
    } else {
      for (i = 0; i < this.count; i++) raw[i] = cellKey(this.nodes[i].cells[col]);
    }
    var numeric = true, addresses = true;
    for (i = 0; i < this.count && (numeric || addresses); i++) {
      if (isEmpty(raw[i])) continue;
      if (numeric && asNumber(raw[i]) === null) numeric = false;
      if (addresses && !IPV4.test(raw[i])) addresses = false;
    }
    // Addresses compare as the numbers they are: much faster than text keys.
    var key = numeric ? asNumber : addresses ? ipNumber : textKey;
    for (i = 0; i < this.count; i++) raw[i] = isEmpty(raw[i]) ? null : key(raw[i]);
    this.keys[col] = { values: raw, numeric: numeric };
    return this.keys[col];
  };

  Table.prototype.sortBy = function (col, th) {
    var started = performance.now();
    var column = this.columnKeys(col, th);
    var current = th.getAttribute("aria-sort");
    // Numbers largest first on the first click, text from A.
    var descending = current ? current === "ascending" : column.numeric;
    var keys = column.values;
    var order = new Array(this.count);
    for (var i = 0; i < this.count; i++) order[i] = i;
    var sign = descending ? -1 : 1;
    order.sort(function (a, b) {
      var ka = keys[a], kb = keys[b];
      if (ka === null || kb === null) {
        if (ka === kb) return a - b;
        return ka === null ? 1 : -1;  // no value goes last either way
      }
      if (ka !== kb) return (ka < kb ? -1 : 1) * sign;
      return a - b;
    });
    this.order = order;
    this.heads.forEach(function (h) { h.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", descending ? "descending" : "ascending");
    this.applyFilter();
    this.page = 0;
    this.render();
    performance.measure("tw-sort", { start: started, end: performance.now(), detail: this.count });
  };

  Table.prototype.rowText = function (row) {
    if (!this.texts) this.texts = new Array(this.count);
    var t = this.texts[row];
    if (t === undefined) {
      if (this.values) {
        t = "";
        var v = this.values[row];
        for (var i = 0; i < this.searched.length; i++) {
          var f = v[this.searched[i]];
          if (typeof f === "string" && f !== "") t += f + " ";
          else if (Array.isArray(f)) t += f.join(" ") + " ";
        }
        t = t.toLowerCase();
        if (/\s\s|[\t\n\r]/.test(t)) t = t.replace(/\s+/g, " ");
      } else {
        t = this.nodes[row].textContent.replace(/\s+/g, " ").toLowerCase();
      }
      this.texts[row] = t;
    }
    return t;
  };

  // The filter's texts, made while the page is idle so the first filter of a
  // long list need not make them all at once.
  Table.prototype.prepareTexts = function () {
    var self = this, next = 0;
    var later = window.requestIdleCallback || function (f) { return setTimeout(f, 50); };
    function step() {
      var end = Math.min(next + 5000, self.count);
      for (; next < end; next++) self.rowText(next);
      if (next < self.count) later(step);
    }
    later(step);
  };

  Table.prototype.applyFilter = function () {
    var q = this.query;
    var view = [];
    for (var i = 0; i < this.count; i++) {
      var row = this.order ? this.order[i] : i;
      if (q === "" || this.rowText(row).indexOf(q) !== -1) view.push(row);
    }
    this.view = view;
  };

  Table.prototype.pages = function () { return Math.max(1, Math.ceil(this.view.length / PAGE)); };

  // Lays out only the rows of the page shown.
  Table.prototype.render = function () {
    if (!this.view) this.applyFilter();
    this.page = Math.min(Math.max(this.page, 0), this.pages() - 1);
    var from = this.page * PAGE, to = Math.min(from + PAGE, this.view.length);
    var i;
    if (this.keepRows) {
      var shown = new Uint8Array(this.count);
      for (i = from; i < to; i++) shown[this.view[i]] = 1;
      var next = this.body.nextSibling;
      this.table.removeChild(this.body);
      var all = document.createDocumentFragment();
      var seq = this.order || this.view;
      if (this.order) for (i = 0; i < this.count; i++) all.appendChild(this.nodes[seq[i]]);
      for (i = 0; i < this.count; i++) {
        var hide = !shown[i];
        if (this.nodes[i].hidden !== hide) this.nodes[i].hidden = hide;
      }
      if (this.order) this.body.appendChild(all);
      this.table.insertBefore(this.body, next);
    } else {
      var fragment = document.createDocumentFragment();
      for (i = from; i < to; i++) fragment.appendChild(this.node(this.view[i]));
      this.body.replaceChildren(fragment);
    }
    this.updatePager(from, to);
  };

  Table.prototype.updatePager = function (from, to) {
    if (this.count_el) {
      this.count_el.textContent = this.query === "" ? "" :
        countText(this.view.length) + " of " + countText(this.count) + " rows";
    }
    if (!this.pager) return;
    var n = this.view.length;
    this.pager.hidden = this.count <= PAGE;
    this.pagerText.textContent = n === 0 ? "No rows" :
      "Rows " + countText(from + 1) + "\u2013" + countText(to) + " of " + countText(n) +
      (n < this.count ? " (filtered from " + countText(this.count) + ")" : "");
    this.prev.disabled = this.first.disabled = this.page === 0;
    this.next.disabled = this.last.disabled = this.page >= this.pages() - 1;
  };

  Table.prototype.makeSortable = function () {
    var self = this;
    var table = this.table;
    if (!table.tHead || table.hasAttribute("data-nosort") || this.count < 2) return;
    var headRow = table.tHead.rows[table.tHead.rows.length - 1];
    if (!headRow) return;
    Array.prototype.forEach.call(headRow.cells, function (th, col) {
      if (th.hasAttribute("data-nosort") || th.colSpan > 1 || th.textContent.trim() === "" ||
          th.querySelector("input, button, select")) return;
      if (self.values && !th.hasAttribute("data-key")) return;
      var button = document.createElement("button");
      button.type = "button";
      button.className = "sort-button";
      while (th.firstChild) button.appendChild(th.firstChild);
      button.title = "Sort by this column";
      th.appendChild(button);
      self.heads.push(th);
      button.addEventListener("click", function () { self.sortBy(col, th); });
    });
  };

  function button(text, label) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "pager-button";
    b.textContent = text;
    b.setAttribute("aria-label", label);
    return b;
  }

  Table.prototype.anchor = function () {
    var t = this.table;
    return t.parentElement && t.parentElement.classList.contains("table-wrap") ? t.parentElement : t;
  };

  Table.prototype.addPager = function () {
    var self = this;
    var box = document.createElement("nav");
    box.className = "table-pager";
    box.setAttribute("aria-label", "Pages of this table");
    this.first = button("\u00ab First", "First page");
    this.prev = button("\u2039 Previous", "Previous page");
    this.next = button("Next \u203a", "Next page");
    this.last = button("Last \u00bb", "Last page");
    this.pagerText = document.createElement("span");
    this.pagerText.className = "pager-text";
    this.pagerText.setAttribute("aria-live", "polite");
    [this.first, this.prev, this.pagerText, this.next, this.last].forEach(function (el) { box.appendChild(el); });
    var go = function (page) { return function () { self.page = page(); self.render(); }; };
    this.first.addEventListener("click", go(function () { return 0; }));
    this.prev.addEventListener("click", go(function () { return self.page - 1; }));
    this.next.addEventListener("click", go(function () { return self.page + 1; }));
    this.last.addEventListener("click", go(function () { return self.pages() - 1; }));
    var anchor = this.anchor();
    anchor.parentElement.insertBefore(box, anchor.nextSibling);
    this.pager = box;
  };

  Table.prototype.addFilter = function () {
    var self = this;
    var box = document.createElement("div");
    box.className = "table-filter";
    var label = document.createElement("label");
    var input = document.createElement("input");
    input.type = "search";
    input.placeholder = "Filter rows";
    input.setAttribute("aria-label", "Filter the rows of this table");
    var count = document.createElement("span");
    count.className = "muted small filter-count";
    count.setAttribute("aria-live", "polite");
    label.appendChild(input);
    box.appendChild(label);
    box.appendChild(count);
    var anchor = this.anchor();
    anchor.parentElement.insertBefore(box, anchor);
    this.count_el = count;

    var timer = null;
    function apply() {
      var started = performance.now();
      self.query = input.value.replace(/\s+/g, " ").trim().toLowerCase();
      self.applyFilter();
      self.page = 0;
      self.render();
      performance.measure("tw-filter", { start: started, end: performance.now(), detail: self.count });
    }
    input.addEventListener("input", function () {
      clearTimeout(timer);
      timer = setTimeout(apply, 150);
    });
    input.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter") {
        ev.preventDefault();
        clearTimeout(timer);
        apply();
      }
    });
  };

  document.querySelectorAll("main table").forEach(function (el) {
    if (!el.tBodies[0]) return;
    var t = new Table(el);
    t.makeSortable();
    if ((el.hasAttribute("data-filter") || t.count >= FILTER_FROM) && t.count > 1) t.addFilter();
    if (t.count > PAGE) {
      t.addPager();
      // The note for readers without script gives way to the pager.
      var note = el.getAttribute("data-rows-note") && document.getElementById(el.getAttribute("data-rows-note"));
      if (note) note.hidden = true;
    }
    if (t.values || t.count > PAGE) t.render();
    if (t.values && t.count > PAGE) t.prepareTexts();
    el.setAttribute("data-ready", "");
  });
})();
