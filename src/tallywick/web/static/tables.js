// Sorting by a click on a column heading, a filter field for long tables, and
// pages of rows. The pages work without this file: they show their first rows
// and a CSV link. A table may carry its whole list as JSON (data-rows names a
// <script type="application/json"> and data-template a <template> row); sort
// and filter then act on every row of the list, and only the rows of the page
// shown are ever built, so 100 000 rows cost no more layout than 200.
(function () {
  "use strict";

  var FILTER_FROM = 15;  // rows at which a table gets a filter field
  var PAGE = 200;        // rows laid out at a time

  // "12,345": the thousands separator every page and the progress line use.
  function formatNumber(v) {
    var s = String(v);
    if (!/^-?\d+$/.test(s)) return s;
    var neg = s[0] === "-";
    var d = neg ? s.slice(1) : s;
    var out = "";
    while (d.length > 3) {
      out = "," + d.slice(-3) + out;
      d = d.slice(0, -3);
    }
    return (neg ? "-" : "") + d + out;
  }

  function pad2(n) { return n < 10 ? "0" + n : String(n); }

  // "2026-01-31 09:30 UTC"; "—" for no time, as the pages write dates.
  function formatDate(epoch) {
    epoch = Number(epoch);
    if (!epoch) return "\u2014";
    var d = new Date(epoch * 1000);
    return d.getUTCFullYear() + "-" + pad2(d.getUTCMonth() + 1) + "-" + pad2(d.getUTCDate()) + " " +
      pad2(d.getUTCHours()) + ":" + pad2(d.getUTCMinutes()) + " UTC";
  }

  // "3 days ago", counted from the page's own time so both halves agree.
  function formatAge(epoch, now) {
    epoch = Number(epoch);
    if (!epoch) return "never";
    var d = now - epoch;
    if (d < 0) return "in the future";
    if (d < 60) return "just now";
    function unit(n, one) { return n + " " + one + (n === 1 ? "" : "s") + " ago"; }
    if (d < 3600) return unit(Math.floor(d / 60), "minute");
    if (d < 86400) return unit(Math.floor(d / 3600), "hour");
    var year = 86400 * 365;
    if (d < year) return unit(Math.floor(d / 86400), "day");
    var years = Math.floor(d / year), days = Math.floor((d % year) / 86400);
    var out = years + (years === 1 ? " year" : " years");
    if (days) out += ", " + days + (days === 1 ? " day" : " days");
    return out + " ago";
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
      this.fields = {};
      for (var f = 0; f < parsed.fields.length; f++) this.fields[parsed.fields[f]] = f;
      this.values = parsed.rows;
      this.now = parsed.now || Math.floor(Date.now() / 1000);
      this.template = tpl.content.firstElementChild;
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

  // One row built from the template: data-t fills text (data-f formats it),
  // data-a fills attributes ("href:/repos/{repository_id}/ip/{ip|u}"),
  // data-if / data-unless keep an element only when a field is set / unset.
  // data-each="ips" repeats its first child for every item of a list field;
  // inside it "." names the item, data-if-item="latest" keeps an element only
  // for the item equal to that field, data-class-item="latest:latest" adds a
  // class to it.
  Table.prototype.build = function (row) {
    var self = this;
    var tr = this.template.cloneNode(true);
    function format(v, how) {
      if (v === null || v === undefined) v = "";
      if (how === "u") return encodeURIComponent(v);
      if (how === "num") return formatNumber(v);
      if (how === "date") return formatDate(v);
      if (how === "ago") return formatAge(v, self.now);
      return String(v);
    }
    function fillIn(root, item, hasItem) {
      function value(name) { return name === "." && hasItem ? item : self.field(row, name); }
      function fill(pattern) {
        return pattern.replace(/\{(\w+|\.)(?:\|(\w+))?\}/g, function (_, name, how) {
          return format(value(name), how);
        });
      }
      var lists = root.querySelectorAll("[data-each]");
      for (var j = 0; j < lists.length; j++) {
        var list = lists[j];
        var proto = list.firstElementChild;
        var items = self.field(row, list.getAttribute("data-each")) || [];
        list.removeAttribute("data-each");
        list.textContent = "";
        if (!proto) continue;
        for (var k = 0; k < items.length; k++) {
          var c = proto.cloneNode(true);
          var own = items[k];
          var marks = c.querySelectorAll("[data-if-item]");
          for (var m = marks.length - 1; m >= 0; m--)
            if (self.field(row, marks[m].getAttribute("data-if-item")) !== own) marks[m].remove();
          var classed = [c].concat(Array.prototype.slice.call(c.querySelectorAll("[data-class-item]")));
          classed.forEach(function (el) {
            var spec = el.getAttribute("data-class-item");
            if (!spec) return;
            var at = spec.indexOf(":");
            if (self.field(row, spec.slice(0, at)) === own) el.classList.add(spec.slice(at + 1));
          });
          fillIn(c, own, true);
          list.appendChild(c);
        }
      }
      var els = [root].concat(Array.prototype.slice.call(root.querySelectorAll("[data-if], [data-unless], [data-t], [data-a]")));
      for (var i = 0; i < els.length; i++) {
        var el = els[i];
        if (el.hasAttribute("data-filled")) continue;
        var cond = el.getAttribute("data-if");
        if (cond !== null && !value(cond)) { el.remove(); continue; }
        cond = el.getAttribute("data-unless");
        if (cond !== null && value(cond)) { el.remove(); continue; }
        var t = el.getAttribute("data-t");
        if (t !== null) el.textContent = format(value(t), el.getAttribute("data-f"));
        var a = el.getAttribute("data-a");
        if (a !== null) {
          a.split(";").forEach(function (pair) {
            var at = pair.indexOf(":");
            if (at > 0) el.setAttribute(pair.slice(0, at).trim(), fill(pair.slice(at + 1)));
          });
        }
        if (hasItem) el.setAttribute("data-filled", "");
      }
    }
    fillIn(tr, null, false);
    return tr;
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
        for (var i = 0; i < v.length; i++) {
          if (typeof v[i] === "string" && v[i] !== "") t += v[i] + " ";
          else if (Array.isArray(v[i])) t += v[i].join(" ") + " ";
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
        formatNumber(this.view.length) + " of " + formatNumber(this.count) + " rows";
    }
    if (!this.pager) return;
    var n = this.view.length;
    this.pager.hidden = this.count <= PAGE;
    this.pagerText.textContent = n === 0 ? "No rows" :
      "Rows " + formatNumber(from + 1) + "\u2013" + formatNumber(to) + " of " + formatNumber(n) +
      (n < this.count ? " (filtered from " + formatNumber(this.count) + ")" : "");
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
