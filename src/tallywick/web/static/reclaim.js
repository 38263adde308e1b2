// Reclaim page: one box ticks all older runs of a duplicated scan; the
// selection line gives the exact figure for what is ticked, from the plan's
// freeable sets (which ticked results free which addresses), and "Tick
// enough" ticks the shortest run of candidates from the top that gets under
// the licence. Without this file the runs are ticked one by one.
(function () {
  "use strict";

  var form = document.getElementById("reclaim-form");
  if (!form) return;
  var button = form.querySelector("button[type=submit]");
  var confirm = form.elements.namedItem("confirm");
  var note = document.getElementById("reclaim-selection");
  var promised = document.getElementById("reclaim-promised");
  var wrap = document.getElementById("reclaim-candidates");
  var enough = document.getElementById("tick-enough");

  // id -> position in the plan's offered results
  var position = {};
  (wrap.dataset.offered || "").split(" ").forEach(function (id, k) {
    if (id) position[id] = k;
  });
  var sets = [];
  try { sets = JSON.parse(wrap.dataset.sets || "[]"); } catch (e) { sets = []; }
  var counted = Number(wrap.dataset.counted || 0);
  var licensed = wrap.dataset.licensed === "" ? null : Number(wrap.dataset.licensed);
  var exact = wrap.dataset.exact === "1";

  function num(n) { return n.toLocaleString("en"); }

  // Slots freed by deleting exactly the ticked results.
  function freed(ticked) {
    var n = 0;
    sets.forEach(function (s) {
      for (var i = 1; i < s.length; i++) if (!ticked[s[i]]) return;
      n += s[0];
    });
    return n;
  }

  function runBoxes(row) {
    return Array.prototype.slice.call(row.querySelectorAll("input[data-run]"));
  }

  function refresh() {
    var boxes = form.querySelectorAll("input[name=ids]:checked");
    var ticked = {};
    boxes.forEach(function (b) {
      if (b.value in position) ticked[position[b.value]] = true;
    });
    var count = boxes.length;
    var slots = freed(ticked);
    if (!button.dataset.label) button.dataset.label = button.textContent;
    button.textContent = count === 0 ? "Nothing ticked" : button.dataset.label + " (" + count + ")";
    button.disabled = count === 0 || confirm.value !== "DELETE";
    if (promised) promised.value = count === 0 ? "" : String(slots);
    if (!note) return;
    if (count === 0) {
      note.textContent = "";
      return;
    }
    var left = counted - slots;
    var text = "The " + count + " ticked result(s) free up to " + num(slots) + " licence slots: counted IPs " +
      (exact ? "" : "at least ") + num(left);
    if (licensed !== null) {
      text += " against " + num(licensed) + " licensed";
      if (exact) text += left <= licensed ? ", within the licence." : ", still " + num(left - licensed) + " over.";
      else text += ".";
    } else {
      text += ".";
    }
    note.textContent = text;
  }

  function tickRow(row, on) {
    var box = row.querySelector("input[data-candidate]");
    if (!box) return;
    box.checked = on;
    box.indeterminate = false;
    runBoxes(row).forEach(function (b) { b.checked = on; });
  }

  form.querySelectorAll("tr.candidate").forEach(function (row) {
    var box = row.querySelector("input.candidate-box");
    if (!box) return;
    box.hidden = false;
    box.addEventListener("change", function () {
      runBoxes(row).forEach(function (b) { b.checked = box.checked; });
      refresh();
    });
    runBoxes(row).forEach(function (b) {
      b.addEventListener("change", function () {
        var boxes = runBoxes(row);
        var n = boxes.filter(function (x) { return x.checked; }).length;
        box.checked = n === boxes.length;
        box.indeterminate = n > 0 && n < boxes.length;
      });
    });
  });

  if (enough) {
    enough.hidden = false;
    enough.addEventListener("click", function () {
      var n = Number(enough.dataset.count || 0);
      form.querySelectorAll("tr.candidate").forEach(function (row, i) { tickRow(row, i < n); });
      refresh();
    });
  }
  form.addEventListener("change", refresh);
  form.addEventListener("input", refresh);
  refresh();
})();
