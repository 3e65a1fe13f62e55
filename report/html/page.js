// The HTML report's script: draws the page from the run's records (the JSON
// Lines in #records) and the bytes of the sectors with finds (#sectors).
// Whatever came from the disk is put on the page as text (textContent,
// attribute values), never as markup.
"use strict";
(function () {
  var SVG = "http://www.w3.org/2000/svg";
  var PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b",
                 "#e377c2", "#7f7f7f", "#bcbd22"];
  var PAGE_ROWS = 100;
  var MAP_WIDTH = 1000;
  var SECTOR = 512;

  function el(tag, attributes, children) {
    var node = document.createElement(tag);
    setAll(node, attributes);
    append(node, children);
    return node;
  }
  function svg(tag, attributes, children) {
    var node = document.createElementNS(SVG, tag);
    setAll(node, attributes);
    append(node, children);
    return node;
  }
  function setAll(node, attributes) {
    for (var name in attributes || {}) {
      var value = attributes[name];
      if (value === null || value === undefined) continue;
      if (name === "text") node.textContent = String(value);
      else if (name === "onclick") node.addEventListener("click", value);
      else node.setAttribute(name, String(value));
    }
  }
  function append(node, children) {
    (children || []).forEach(function (child) {
      if (child === null || child === undefined) return;
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    });
  }
  function plural(n, one, many) {
    var count = Number(n) || 0;
    return count.toLocaleString("en") + " " + (count === 1 ? one : many);
  }
  function bytesText(n) {
    var units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
    var value = n, unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
    return unit === 0 ? plural(n, "byte", "bytes") : value.toFixed(1) + " " + units[unit];
  }

  // --- The records ---
  function readRecords() {
    var text = document.getElementById("records").textContent;
    var run = { start: null, disk: null, range: null, end: null, occurrences: [], places: [],
                partitions: [], warnings: [], unreadable: 0 };
    text.split("\n").forEach(function (line) {
      if (line === "") return;
      var record;
      try { record = JSON.parse(line); } catch (e) { run.unreadable += 1; return; }
      switch (record.type) {
        case "start": run.start = record; break;
        case "disk": run.disk = record; break;
        case "range": run.range = record; break;
        case "find": case "signature": run.occurrences.push(record); break;
        case "place": run.places.push(record); break;
        case "partition": run.partitions.push(record); break;
        case "warning": run.warnings.push(record.text); break;
        case "end": run.end = record; break;
      }
    });
    run.occurrences.forEach(function (o, i) { o.index = i; });
    return run;
  }
  function readSectors() {
    var node = document.getElementById("sectors");
    var sectors = new Map();
    node.textContent.split("\n").forEach(function (line) {
      var space = line.indexOf(" ");
      if (space > 0) sectors.set(line.slice(0, space), line.slice(space + 1));
    });
    return { bytes: sectors, leftOut: Number(node.getAttribute("data-left-out") || 0) };
  }

  function keywordLabel(o) { return o.type === "signature" ? "0x55 0xAA" : o.keyword; }
  function placeLabel(p) {
    if (!p || !p.place) return "";
    if (p.place === "file" || p.place === "file slack")
      return p.path + (p.place === "file slack" ? " (slack)" : "") + (p.deleted ? " (deleted)" : "");
    return p.place + (p.path ? ": " + p.path : "");
  }
  function chsText(o) { return o.cylinder + ":" + o.head + ":" + o.sector; }
  // A file's own data read as its file system assembles it is the place
  // itself; the containers inside follow it.
  function chainText(o) {
    return (o.chain || []).filter(function (link, i) {
      return !(i === 0 && link.kind === "file");
    }).map(function (link) {
      return link.kind + (link.name ? " \"" + link.name + "\"" : "");
    }).join(" > ");
  }
  function piecesText(o) {
    if (!o.storage) return "";
    return "read as its file holds it (" + o.storage + ", at its byte " + o.file_offset +
      "), from " + (o.pieces || []).map(function (p) {
        return "LBA " + p.lba + " (c:h:s " + chsText(p) + ")";
      }).join(", ");
  }

  // --- Tables: sortable by a click on a heading, filtered by what is typed ---
  function table(id, columns, rows) {
    var state = { key: null, up: true, filter: "", page: 0, shown: rows };
    var search = rows.map(function () { return null; });
    var filter = el("input", { type: "search", placeholder: "Filter", "aria-label": "Filter " + id });
    var count = el("span", { class: "muted" });
    var heads = columns.map(function (column, c) {
      return el("th", { text: column.name, onclick: function () { sortBy(c); } });
    });
    var body = el("tbody");
    var pager = el("div", { class: "pager" });
    var node = el("table", { id: id }, [el("thead", {}, [el("tr", {}, heads)]), body]);
    filter.addEventListener("input", function () {
      state.filter = filter.value.toLowerCase();
      state.page = 0;
      refresh();
    });
    function rowText(i) {
      if (search[i] === null)
        search[i] = columns.map(function (column) { return String(column.value(rows[i])); })
          .join("\u0001").toLowerCase();
      return search[i];
    }
    function sortBy(c) {
      state.up = state.key === c ? !state.up : true;
      state.key = c;
      heads.forEach(function (h, i) {
        h.className = i === c ? (state.up ? "up" : "down") : "";
      });
      refresh();
    }
    function refresh() {
      var order = rows.map(function (_, i) { return i; });
      if (state.filter !== "")
        order = order.filter(function (i) { return rowText(i).indexOf(state.filter) >= 0; });
      if (state.key !== null) {
        var value = columns[state.key].value;
        order.sort(function (a, b) {
          var x = value(rows[a]), y = value(rows[b]);
          var less = typeof x === "number" && typeof y === "number" ? x - y
                     : String(x).localeCompare(String(y));
          return (state.up ? less : -less) || a - b;
        });
      }
      state.shown = order;
      var pages = Math.max(1, Math.ceil(order.length / PAGE_ROWS));
      state.page = Math.min(state.page, pages - 1);
      body.textContent = "";
      order.slice(state.page * PAGE_ROWS, (state.page + 1) * PAGE_ROWS).forEach(function (i) {
        body.appendChild(el("tr", { "data-row": i }, columns.map(function (column) {
          var shown = column.show ? column.show(rows[i]) : String(column.value(rows[i]));
          return el("td", { class: column.number ? "number" : column.className || null },
                    [shown]);
        })));
      });
      node.setAttribute("data-rows", order.length);
      count.textContent = order.length === rows.length ? plural(rows.length, "row", "rows")
        : order.length.toLocaleString("en") + " of " + plural(rows.length, "row", "rows");
      pager.textContent = "";
      if (pages > 1) {
        append(pager, [
          el("button", { text: "Previous", onclick: function () { state.page = Math.max(0, state.page - 1); refresh(); } }),
          " page " + (state.page + 1) + " of " + pages + " ",
          el("button", { text: "Next", onclick: function () { state.page = Math.min(pages - 1, state.page + 1); refresh(); } })]);
      }
    }
    refresh();
    return el("div", {}, [el("div", { class: "tools" }, [filter, count]), node, pager]);
  }

  // Control characters of the context, visible: a line break as a symbol,
  // the others as a dot.
  function visible(text) {
    return (text || "").replace(/[\u0000-\u001f\u007f]/g, function (c) {
      return c === "\n" ? "\u21b5" : c === "\t" ? "\u2192" : "\u00b7";
    });
  }
  function contextNode(o) {
    if (o.type === "signature") return "";
    return el("span", {}, [visible(o.before), el("mark", { text: visible(o.match) }), visible(o.after)]);
  }

  // --- The summary ---
  function summary(run, colours) {
    var list = el("dl", { class: "summary" });
    function row(name, value) {
      if (value === null || value === undefined || value === "") return;
      append(list, [el("dt", { text: name }), el("dd", {}, [value])]);
    }
    var disk = run.disk || {};
    var end = run.end || {};
    row("Disk", disk.path !== undefined ? disk.number + ": " + disk.path : "");
    row("Kind", disk.kind);
    if (disk.size !== undefined)
      row("Size", bytesText(disk.size) + " (" + disk.size.toLocaleString("en") + " bytes), " +
          disk.sector_bytes + "-byte sectors");
    if (disk.geometry)
      row("Geometry", "cylinders " + disk.geometry.cylinders + ", heads " + disk.geometry.heads +
          ", sectors/track " + disk.geometry.sectors_per_track);
    if (run.range)
      row("Searched", "cylinders " + run.range.start_cylinder + " to " + run.range.end_cylinder);
    if (run.start) {
      row("Program", run.start.program + " " + run.start.version);
      row("Arguments", run.start.arguments.join(" "));
      if (run.start.mode === "string") {
        var words = el("span");
        run.start.keywords.forEach(function (k, i) {
          var swatch = el("span", { class: "swatch" });
          swatch.style.backgroundColor = colours(k.index);
          append(words, [i ? ", " : "", swatch, k.text]);
        });
        row("Keywords", words);
      } else {
        row("Looked for", "the boot-record signature 0x55 0xAA");
      }
    }
    var verdict = end.verdict || "not finished";
    var told = verdict + (end.reason ? ": " + end.reason : "") +
               (verdict === "read failed" ? " at c:h:s " + end.cylinder + ":" + end.head + ":1 (" + end.rc + ")" : "");
    row("Verdict", el("span", { id: "verdict", text: told,
        class: verdict === "found" ? "verdict-found" : verdict === "not found" ? null : "verdict-bad" }));
    row("Finds", plural(run.occurrences.length, "occurrence", "occurrences") +
        (end.lines !== undefined ? " on " + plural(end.lines, "report line", "report lines") : ""));
    if (end.not_searched_inside) {
      var kinds = Object.keys(end.not_searched_inside).filter(function (k) { return end.not_searched_inside[k] > 0; });
      if (kinds.length)
        row("Not searched inside", kinds.map(function (k) { return plural(end.not_searched_inside[k], k, k + "s"); })
            .join(", ") + ": /DECODE searches them");
    }
    if (end.containers) {
      // Per kind its counts; beside them the finds and starts left untold.
      var kinds = Object.keys(end.containers).filter(function (k) {
        return typeof end.containers[k] === "object" && end.containers[k] !== null;
      });
      var told = kinds.map(function (k) {
        var c = end.containers[k];
        return plural(c.decoded || 0, k, k + "s") + " decoded" +
               (c.damaged ? ", " + c.damaged + " damaged or cut short" : "") +
               (c.not_searchable ? ", " + c.not_searchable + " not searchable" : "") +
               (c.checksum_failed ? ", " + c.checksum_failed + " failed the checksum" : "");
      });
      if (end.containers.finds_not_told)
        told.push(plural(end.containers.finds_not_told, "find", "finds") + " inside them not told");
      if (end.containers.starts_not_searched)
        told.push(plural(end.containers.starts_not_searched, "container start", "container starts") + " not searched");
      row("Containers", told.join("; "));
    }
    var warnings = run.warnings.slice();
    if (disk.warning) warnings.unshift(disk.warning);
    if (run.unreadable) warnings.push(plural(run.unreadable, "record", "records") + " of this page could not be read");
    if (!run.end) warnings.push("the run ended before its last record: what is shown is what it wrote until then");
    var parts = [list];
    if (warnings.length)
      parts.push(el("ul", { class: "warnings", id: "warnings" }, warnings.map(function (w) {
        return el("li", { text: "Warning: " + w });
      })));
    return parts;
  }

  // --- The map of the disk ---
  function diskMap(run, sectors, colours) {
    var size = run.disk && run.disk.size ? run.disk.size : 0;
    var view = { from: 0, to: size };
    var minimum = 16 * SECTOR;
    var height = 150, top = 62, band = 46;
    var picture = svg("svg", { class: "map", id: "map", viewBox: "0 0 " + MAP_WIDTH + " " + height,
                               role: "img", "aria-label": "Map of the disk" });
    var where = el("span", { class: "muted", id: "map-view" });
    var details = el("div", { class: "details hidden", id: "details" });
    var drag = null;

    function x(offset) { return (offset - view.from) / (view.to - view.from) * MAP_WIDTH; }
    function offsetAt(px) { return view.from + px / MAP_WIDTH * (view.to - view.from); }
    function zoomTo(from, to) {
      from = Math.max(0, Math.floor(from / SECTOR) * SECTOR);
      to = Math.min(size, Math.ceil(to / SECTOR) * SECTOR);
      if (to - from < minimum) {
        var middle = (from + to) / 2;
        from = Math.max(0, Math.floor((middle - minimum / 2) / SECTOR) * SECTOR);
        to = Math.min(size, from + minimum);
      }
      view.from = from;
      view.to = to;
      draw();
    }
    function svgX(event) {
      var box = picture.getBoundingClientRect();
      return (event.clientX - box.left) / box.width * MAP_WIDTH;
    }
    picture.addEventListener("mousedown", function (event) {
      if (event.target.closest && event.target.closest(".mark")) return;
      drag = { from: svgX(event), box: svg("rect", { y: 0, height: height, fill: "#2f5f9e", "fill-opacity": 0.15 }) };
      picture.appendChild(drag.box);
    });
    picture.addEventListener("mousemove", function (event) {
      if (!drag) return;
      var now = svgX(event);
      drag.box.setAttribute("x", Math.min(now, drag.from));
      drag.box.setAttribute("width", Math.abs(now - drag.from));
    });
    window.addEventListener("mouseup", function (event) {
      if (!drag) return;
      var a = drag.from, b = svgX(event);
      drag = null;
      if (Math.abs(b - a) < 4) { draw(); return; }
      zoomTo(offsetAt(Math.max(0, Math.min(a, b))), offsetAt(Math.min(MAP_WIDTH, Math.max(a, b))));
    });

    function drawAreas() {
      picture.appendChild(svg("rect", { x: 0, y: top, width: MAP_WIDTH, height: band, fill: "#e4e7eb" }));
      run.partitions.forEach(function (p) {
        var from = Math.max(p.start, view.from), to = Math.min(p.end, view.to);
        if (to <= from) return;
        var left = x(from), width = Math.max(1, x(to) - left);
        var label = (p.partition ? "partition " + p.partition : "whole disk") +
                    (p.file_system ? ": " + p.file_system : "");
        picture.appendChild(svg("rect", { class: "partition", x: left, y: top, width: width, height: band,
                                          fill: p.file_system ? "#c9d9ec" : "#dcdcdc", stroke: "#7d93ad",
                                          "data-partition": p.partition },
                                [svg("title", { text: label + (p.description ? " (" + p.description + ")" : "") +
                                               ", bytes " + p.start + " to " + p.end })]));
        if (width > 70)
          picture.appendChild(svg("text", { x: left + 5, y: top + band - 8, fill: "#24303d", text: label }));
      });
    }
    function drawSectorLines() {
      var sectorsShown = (view.to - view.from) / SECTOR;
      if (sectorsShown > 128) return;
      for (var lba = view.from / SECTOR; lba < view.to / SECTOR; lba += 1) {
        var left = x(lba * SECTOR);
        picture.appendChild(svg("line", { x1: left, x2: left, y1: top, y2: top + band, stroke: "#9aa5b1", "stroke-width": 0.5 }));
        if (sectorsShown <= 32)
          picture.appendChild(svg("text", { x: left + 2, y: top + 12, fill: "#5b6572", text: String(lba) }));
      }
    }
    // A find in the data of a file that is not deleted, or one not tied to a
    // place (without /FILES): drawn filled; the others (deleted, slack,
    // unallocated, outside files) drawn as a ring.
    function inLiveFile(o) { return !o.place || (o.place === "file" && !o.deleted); }
    // Finds in one stretch of a few pixels are one mark, coloured by the
    // keyword with most finds there, with their count; a ring when none of
    // them is in a live file.
    function drawMarks() {
      var step = 10, bins = new Map();
      run.occurrences.forEach(function (o) {
        if (o.offset < view.from || o.offset >= view.to) return;
        var bin = Math.floor(x(o.offset) / step);
        var held = bins.get(bin);
        if (!held) bins.set(bin, held = { finds: [], words: new Map(), live: false });
        held.finds.push(o.index);
        held.live = held.live || inLiveFile(o);
        var word = o.type === "signature" ? -1 : o.keyword_index;
        held.words.set(word, (held.words.get(word) || 0) + 1);
      });
      bins.forEach(function (held, bin) {
        var best = null, most = -1;
        held.words.forEach(function (n, word) { if (n > most) { most = n; best = word; } });
        var count = held.finds.length;
        var cx = bin * step + step / 2;
        var r = Math.min(10, 3.5 + Math.log2(count));
        var first = run.occurrences[held.finds[0]];
        var mark = svg("g", { class: "mark", "data-count": count, "data-first": first.offset,
                              tabindex: 0, role: "button" },
                       [svg("title", { text: plural(count, "find", "finds") + " from byte " + first.offset }),
                        svg("line", { x1: cx, x2: cx, y1: top - 24 + r, y2: top, stroke: colours(best), "stroke-width": 1 }),
                        held.live ? svg("circle", { cx: cx, cy: top - 24, r: r, fill: colours(best), stroke: "#fff", "stroke-width": 1 })
                                  : svg("circle", { cx: cx, cy: top - 24, r: r - 1, fill: "#fff", stroke: colours(best), "stroke-width": 2.5 })]);
        if (count > 1)
          mark.appendChild(svg("text", { x: cx, y: top - 24 - r - 3, "text-anchor": "middle", fill: "#1d232b",
                                         text: count > 9999 ? Math.round(count / 1000) + "k" : String(count) }));
        mark.addEventListener("click", function (event) { event.stopPropagation(); show(held.finds); });
        mark.addEventListener("keydown", function (event) { if (event.key === "Enter") show(held.finds); });
        picture.appendChild(mark);
      });
    }
    function drawAxis() {
      [view.from, (view.from + view.to) / 2, view.to].forEach(function (offset, i) {
        var lba = Math.floor(offset / SECTOR);
        picture.appendChild(svg("text", { x: i === 0 ? 2 : i === 1 ? MAP_WIDTH / 2 : MAP_WIDTH - 2,
                                          y: top + band + 16, fill: "#5b6572",
                                          "text-anchor": i === 0 ? "start" : i === 1 ? "middle" : "end",
                                          text: "LBA " + lba.toLocaleString("en") }));
      });
    }
    function draw() {
      picture.textContent = "";
      drawAreas();
      drawSectorLines();
      drawMarks();
      drawAxis();
      where.textContent = "Shown: LBA " + (view.from / SECTOR).toLocaleString("en") + " to " +
        (view.to / SECTOR - 1).toLocaleString("en") + " (" + plural((view.to - view.from) / SECTOR, "sector", "sectors") + ")";
    }

    function hexDump(lba, base64) {
      var raw = atob(base64), lines = [];
      for (var row = 0; row < raw.length; row += 16) {
        var hex = "", text = "";
        for (var i = row; i < row + 16 && i < raw.length; i += 1) {
          var b = raw.charCodeAt(i);
          hex += (b < 16 ? "0" : "") + b.toString(16) + (i % 16 === 7 ? "  " : " ");
          text += b >= 32 && b < 127 ? raw[i] : ".";
        }
        var at = (lba * SECTOR + row).toString(16);
        lines.push("0".repeat(Math.max(0, 10 - at.length)) + at + "  " + hex + " " + text);
      }
      return lines.join("\n");
    }
    function show(indexes) {
      details.textContent = "";
      details.className = "details";
      var finds = indexes.map(function (i) { return run.occurrences[i]; });
      append(details, [el("h3", { text: plural(finds.length, "find", "finds") + " here" + (finds.length > 50 ? " (the first 50 shown)" : "") })]);
      var list = el("ol", { id: "details-finds" });
      var lbas = [];
      finds.slice(0, 50).forEach(function (o) {
        if (lbas.indexOf(o.lba) < 0) lbas.push(o.lba);
        var where = "byte " + o.offset + ", LBA " + o.lba + ", c:h:s " + chsText(o);
        var place = placeLabel(o);
        var chain = chainText(o);
        append(list, [el("li", { "data-offset": o.offset, "data-lba": o.lba }, [
          el("strong", { text: keywordLabel(o) + (o.form ? " (" + o.form + ")" : "") }), " at " + where,
          place ? el("div", { class: "muted", text: "in " + place }) : null,
          chain ? el("div", { class: "muted", text: "decoded from " + chain }) : null,
          o.storage ? el("div", { class: "muted", text: piecesText(o) }) : null,
          o.type === "find" ? el("div", { class: "context" }, [el("code", {}, [contextNode(o)])]) : null])]);
      });
      details.appendChild(list);
      // One sector's bytes at a time; a button for each of the others.
      var dump = el("div");
      function showSector(lba) {
        var bytes = sectors.bytes.get(String(lba));
        dump.textContent = "";
        append(dump, [el("div", { class: "muted", text: "Sector LBA " + lba + (bytes ? ":" :
          ": its bytes are not in this report (it keeps the first 16384 sectors with finds)") })]);
        if (bytes) dump.appendChild(el("pre", { class: "hex", "data-lba": lba, text: hexDump(lba, bytes) }));
      }
      if (lbas.length > 1)
        details.appendChild(el("div", { class: "tools" }, ["Sector bytes: "].concat(lbas.map(function (lba) {
          return el("button", { class: "sector", text: "LBA " + lba, onclick: function () { showSector(lba); } });
        }))));
      details.appendChild(dump);
      showSector(lbas[0]);
    }

    var legend = el("div", { class: "legend" });
    if (run.start && run.start.mode === "string")
      run.start.keywords.forEach(function (k) {
        var swatch = el("span", { class: "swatch" });
        swatch.style.backgroundColor = colours(k.index);
        append(legend, [el("span", {}, [swatch, k.text])]);
      });
    var outside = el("span", { class: "swatch" });
    outside.style.backgroundColor = "#e4e7eb";
    var inside = el("span", { class: "swatch" });
    inside.style.backgroundColor = "#c9d9ec";
    var ring = svg("svg", { width: 12, height: 12, viewBox: "0 0 12 12" },
                   [svg("circle", { cx: 6, cy: 6, r: 4, fill: "#fff", stroke: "#444", "stroke-width": 2 })]);
    if (run.places.length)
      append(legend, [el("span", {}, [ring, " finds only in deleted files, slack, unallocated space or outside files"])]);
    append(legend, [el("span", {}, [inside, "a partition with a file system"]),
                    el("span", {}, [outside, run.partitions.length ? "outside partitions" : "the disk (partitions are drawn with /FILES)"])]);
    var tools = el("div", { class: "tools" }, [
      el("button", { id: "map-whole", text: "Whole disk", onclick: function () { zoomTo(0, size); } }),
      el("button", { id: "map-out", text: "Zoom out", onclick: function () {
        var middle = (view.from + view.to) / 2, span = (view.to - view.from) * 4;
        zoomTo(middle - span / 2, middle + span / 2);
      } }),
      el("span", { class: "muted", text: "Drag across the map to zoom in; click a mark for its finds." }), where]);
    if (size > 0) draw();
    return [tools, picture, legend, details];
  }

  // --- The tables ---
  function keywordRows(run) {
    if (!run.start || run.start.mode !== "string") return [];
    var rows = run.start.keywords.map(function (k) {
      return { index: k.index, text: k.text, hex: k.hex, occurrences: 0, forms: {}, places: new Set() };
    });
    run.occurrences.forEach(function (o) {
      var row = rows[o.keyword_index];
      if (!row) return;
      row.occurrences += 1;
      row.forms[o.form] = (row.forms[o.form] || 0) + 1;
      if (o.place) row.places.add(placeLabel(o));
    });
    return rows;
  }
  function keywordTable(run, colours) {
    return table("keywords-table", [
      { name: "Keyword", value: function (r) { return r.text; }, show: function (r) {
        var swatch = el("span", { class: "swatch" });
        swatch.style.backgroundColor = colours(r.index);
        return el("span", {}, [swatch, r.text]);
      } },
      { name: "Occurrences", number: true, value: function (r) { return r.occurrences; } },
      { name: "Forms", value: function (r) {
        return Object.keys(r.forms).map(function (f) { return f + " " + r.forms[f]; }).join(", ");
      } },
      { name: "Files and areas", number: true, value: function (r) { return r.places.size; } },
    ], keywordRows(run));
  }
  function fileTable(run) {
    return table("files-table", [
      { name: "File or area", value: function (p) { return placeLabel(p); } },
      { name: "Kind", value: function (p) { return p.place; } },
      { name: "Partition", number: true, value: function (p) { return p.partition || 0; } },
      { name: "File system", value: function (p) { return p.file_system || ""; } },
      { name: "Deleted", value: function (p) { return p.deleted ? "deleted" : ""; } },
      { name: "Finds", number: true, value: function (p) { return p.occurrences; } },
      { name: "Keywords", value: function (p) {
        return (p.keywords || []).map(function (k) { return "\"" + k.keyword + "\" " + k.occurrences; }).join(", ");
      } },
      { name: "Members", value: function (p) {
        // Each member of a container in the file that holds finds: its
        // names from the file down, and its keywords.
        return (p.members || []).map(function (m) {
          var words = (m.keywords || []).map(function (k) { return "\"" + k.keyword + "\" " + k.occurrences; });
          return String(m.chain || "") + (words.length ? ": " + words.join(", ") : "");
        }).join("; ");
      } },
    ], run.places);
  }
  function findTable(run) {
    var columns = [
      { name: "Line", number: true, value: function (o) { return o.line || 0; } },
      { name: "Keyword", value: function (o) { return keywordLabel(o); } },
      { name: "Form", value: function (o) { return o.form || ""; } },
      { name: "Byte", number: true, value: function (o) { return o.offset; } },
      { name: "LBA", number: true, value: function (o) { return o.lba; } },
      { name: "C:H:S", value: function (o) { return chsText(o); } },
      { name: "Context", className: "context",
        value: function (o) { return (o.before || "") + (o.match || "") + (o.after || ""); },
        show: contextNode },
      { name: "File or area", value: function (o) {
        var chain = chainText(o);
        return placeLabel(o) + (chain ? " > " + chain : "");
      } },
    ];
    return table("finds-table", columns, run.occurrences);
  }

  // --- The page ---
  function build() {
    var run = readRecords();
    var sectors = readSectors();
    function colours(index) { return index < 0 ? "#444" : PALETTE[index % PALETTE.length]; }
    var disk = run.disk || {};
    document.title = "Platterhunt report: " + (disk.path || "disk");
    var sections = [
      { id: "summary", name: "Summary", parts: function () { return summary(run, colours); } },
      { id: "map-section", name: "Map of the disk", parts: function () { return diskMap(run, sectors, colours); } },
    ];
    if (run.start && run.start.mode === "string")
      sections.push({ id: "keywords", name: "Keywords", parts: function () { return [keywordTable(run, colours)]; } });
    if (run.places.length || (run.start && run.start.options && run.start.options.files))
      sections.push({ id: "files", name: "Files and areas", parts: function () { return [fileTable(run)]; } });
    sections.push({ id: "finds", name: "Finds", parts: function () { return [findTable(run)]; } });
    var nav = el("nav", {}, sections.map(function (s) {
      return el("a", { href: "#" + s.id, text: s.name });
    }));
    var main = el("main");
    sections.forEach(function (s) {
      main.appendChild(el("section", { id: s.id }, [el("h2", { text: s.name })].concat(s.parts())));
    });
    var header = el("header", {}, [el("h1", { text: "Platterhunt report" }),
                                   el("div", { class: "sub", text: (disk.path || "") + (disk.kind ? " (" + disk.kind + ")" : "") })]);
    var footer = el("footer", { text: "Written by " + (run.start ? run.start.program + " " + run.start.version : "platterhunt") +
                                      ". The records this page draws are in its source, as JSON Lines." });
    document.body.appendChild(header);
    document.body.appendChild(el("div", { class: "layout" }, [nav, main]));
    document.body.appendChild(footer);
    document.body.setAttribute("data-ready", "yes");
  }
  build();
})();
