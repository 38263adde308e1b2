// Reclaim page: one box ticks all older runs of a duplicated scan, and the
// delete button tells how many results are ticked. Without this file the
// runs are ticked one by one.
(function () {
  "use strict";

  var form = document.getElementById("reclaim-form");
  if (!form) return;
  var button = form.querySelector("button[type=submit]");
  var confirm = form.elements.namedItem("confirm");
  var note = document.getElementById("reclaim-selection");

  function runBoxes(row) {
    return Array.prototype.slice.call(row.querySelectorAll("input[data-run]"));
  }

  function refresh() {
    var ticked = form.querySelectorAll("input[name=ids]:checked").length;
    var slots = 0;
    form.querySelectorAll("tr.candidate").forEach(function (row) {
      var box = row.querySelector("input[data-candidate]");
      if (box && box.checked && !box.indeterminate) slots += Number(row.dataset.slots || 0);
    });
    if (!button.dataset.label) button.dataset.label = button.textContent;
    button.textContent = ticked === 0 ? "Nothing ticked" : button.dataset.label + " (" + ticked + ")";
    button.disabled = ticked === 0 || confirm.value !== "DELETE";
    if (note) {
      note.textContent = ticked === 0 ? "" :
        "The ticked candidates free up to " + slots.toLocaleString("en") +
        " licence slots or more: addresses held only by several of them go once all of them are gone.";
    }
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
  form.addEventListener("change", refresh);
  form.addEventListener("input", refresh);
  refresh();
})();
