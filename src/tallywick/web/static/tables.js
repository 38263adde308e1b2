// Sorting by a click on a column heading and, for long tables, a filter
// field. The pages work without this file; it only rearranges what is there.
// Built for the 5000-row IP list: the keys of a column are read once, rows are
// moved with one fragment, and filtering only toggles the hidden attribute.
(function () {
  "use strict";

  var FILTER_FROM = 15;  // rows at which a table gets a filter field
  var collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  var numbers = new Intl.NumberFormat("en-US");  // "12,345", as the pages write numbers

  function cellKey(cell) {
    if (!cell) return "";
    var v = cell.getAttribute("data-sort");
    return v !== null ? v : cell.textContent.replace(/\s+/g, " ").trim();
  }

  // "12,345", "-7", "93.5 %" read as numbers; dashes and blanks as no value.
  function asNumber(text) {
    var t = text.replace(/[,\u202f\u00a0 %]/g, "").replace(/^\+/, "");
    if (t === "" || !/^-?\d+(\.\d+)?$/.test(t)) return null;
    return Number(t);
  }

  function isEmpty(text) { return text === "" || text === "\u2014" || text === "-"; }

  // Sort keys of one column, computed once per table and column.
  function columnKeys(state, col) {
    if (state.keys[col]) return state.keys[col];
    var texts = state.rows.map(function (row) { return cellKey(row.cells[col]); });
    var numeric = texts.every(function (t) { return isEmpty(t) || asNumber(t) !== null; });
    var keys = texts.map(function (t) {
      if (isEmpty(t)) return null;
      return numeric ? asNumber(t) : t;
    });
    state.keys[col] = { values: keys, numeric: numeric };
    return state.keys[col];
  }

  function sortBy(table, state, col, th) {
    var descending = th.getAttribute("aria-sort") === "ascending";
    var column = columnKeys(state, col);
    var keys = column.values;
    var order = state.rows.map(function (_, i) { return i; });
    order.sort(function (a, b) {
      var ka = keys[a], kb = keys[b];
      if (ka === null || kb === null) {
        if (ka === kb) return a - b;
        return ka === null ? 1 : -1;  // no value goes last either way
      }
      var c = column.numeric ? ka - kb : collator.compare(ka, kb);
      if (descending) c = -c;
      return c !== 0 ? c : a - b;
    });
    // Out of the document while the rows move: one style and layout pass
    // afterwards instead of work on every move.
    var next = state.body.nextSibling;
    table.removeChild(state.body);
    var fragment = document.createDocumentFragment();
    order.forEach(function (i) { fragment.appendChild(state.rows[i]); });
    state.body.appendChild(fragment);
    table.insertBefore(state.body, next);
    state.heads.forEach(function (h) { h.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", descending ? "descending" : "ascending");
  }

  function makeSortable(table) {
    var body = table.tBodies[0];
    if (!table.tHead || !body || table.hasAttribute("data-nosort")) return null;
    var headRow = table.tHead.rows[table.tHead.rows.length - 1];
    if (!headRow) return null;
    var state = { body: body, rows: Array.prototype.slice.call(body.rows), keys: {}, heads: [] };
    if (state.rows.length < 2) return state;
    Array.prototype.forEach.call(headRow.cells, function (th, col) {
      if (th.hasAttribute("data-nosort") || th.colSpan > 1 || th.textContent.trim() === "" ||
          th.querySelector("input, button, select")) return;
      var button = document.createElement("button");
      button.type = "button";
      button.className = "sort-button";
      while (th.firstChild) button.appendChild(th.firstChild);
      button.title = "Sort by this column";
      th.appendChild(button);
      state.heads.push(th);
      button.addEventListener("click", function () { sortBy(table, state, col, th); });
    });
    return state;
  }

  function rowText(row) {
    if (row.twText === undefined) row.twText = row.textContent.replace(/\s+/g, " ").toLowerCase();
    return row.twText;
  }

  function addFilter(table, state) {
    var total = state.rows.length;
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
    var anchor = table.parentElement && table.parentElement.classList.contains("table-wrap") ? table.parentElement : table;
    anchor.parentElement.insertBefore(box, anchor);

    var timer = null;
    function apply() {
      var q = input.value.replace(/\s+/g, " ").trim().toLowerCase();
      var shown = 0;
      for (var i = 0; i < state.rows.length; i++) {
        var row = state.rows[i];
        var hide = q !== "" && rowText(row).indexOf(q) === -1;
        if (row.hidden !== hide) row.hidden = hide;
        if (!hide) shown++;
      }
      count.textContent = q === "" ? "" : numbers.format(shown) + " of " + numbers.format(total) + " rows";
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
  }

  document.querySelectorAll("main table").forEach(function (table) {
    var state = makeSortable(table);
    if (state && (table.hasAttribute("data-filter") || state.rows.length >= FILTER_FROM) && state.rows.length > 1)
      addFilter(table, state);
  });
})();
