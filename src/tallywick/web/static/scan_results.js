// Scan results page: selection shortcuts and a live count on the delete
// buttons. The page works without this file; it only saves clicks.
(function () {
  "use strict";

  function idBoxes(form) {
    return Array.prototype.filter.call(form.elements, function (el) {
      return el.type === "checkbox" && el.name === "ids";
    });
  }

  function refresh(form) {
    var button = form.querySelector("button[type=submit]");
    var confirm = form.elements.namedItem("confirm");
    if (!button || !confirm) return;
    var n = idBoxes(form).filter(function (b) { return b.checked; }).length;
    if (!button.dataset.label) button.dataset.label = button.textContent;
    button.textContent = n === 0 ? "Nothing selected" : button.dataset.label + " (" + n + ")";
    button.disabled = n === 0 || confirm.value !== "DELETE";
  }

  // The figure a group's form promises is for the runs it came with checked;
  // any other selection promises nothing the page has counted.
  function keepPromiseHonest(form) {
    var promised = form.elements.namedItem("promised");
    if (!promised) return;
    var initial = idBoxes(form).map(function (b) { return b.defaultChecked; }).join();
    var figure = promised.value;
    form.addEventListener("change", function () {
      var now = idBoxes(form).map(function (b) { return b.checked; }).join();
      promised.value = now === initial ? figure : "";
    });
  }

  document.querySelectorAll("form.bulk-form").forEach(function (form) {
    form.addEventListener("change", function () { refresh(form); });
    form.addEventListener("input", function () { refresh(form); });
    keepPromiseHonest(form);

    // Duplicate groups: select exactly the older runs, or nothing.
    var tools = form.querySelector(".dup-tools");
    if (tools) {
      tools.hidden = false;
      tools.addEventListener("click", function (ev) {
        var which = ev.target && ev.target.dataset ? ev.target.dataset.select : null;
        if (!which) return;
        idBoxes(form).forEach(function (b) {
          b.checked = which === "older" && b.dataset.role === "older";
        });
        refresh(form);
      });
    }

    // Full table: one box in the header selects every row.
    var all = form.querySelector("input.select-all");
    if (all) {
      all.hidden = false;
      all.addEventListener("change", function () {
        idBoxes(form).forEach(function (b) { b.checked = all.checked; });
        refresh(form);
      });
    }
    refresh(form);
  });
})();
