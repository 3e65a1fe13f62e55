// Opens one of the program's HTML reports in Debian's chromium (headless),
// works it as a person would, and prints what it saw as JSON, for the
// end-to-end tests to hold against the run's JSON report:
//   node open_report.js REPORT.html [--screenshot FILE.png] [--filter TEXT]
// The page is a file: any request it makes past itself is noted, as is
// every console message, page error and dialog (a script of the
// evidence's that ran would open one).
"use strict";
const path = require("path");
const puppeteer = require("puppeteer-core");

function browserPath() {
  if (process.env.PLATTERHUNT_CHROMIUM) return process.env.PLATTERHUNT_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, "chromium");
    try {
      require("fs").accessSync(candidate, require("fs").constants.X_OK);
      return candidate;
    } catch (e) { /* not here */ }
  }
  return "/usr/bin/chromium";
}

function options() {
  const args = process.argv.slice(2);
  const chosen = { report: null, screenshot: null, filter: null };
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === "--screenshot") chosen.screenshot = args[++i];
    else if (args[i] === "--filter") chosen.filter = args[++i];
    else chosen.report = path.resolve(args[i]);
  }
  return chosen;
}

async function marksShown(page) {
  return page.$$eval("#map .mark", (marks) => marks.map((m) => ({
    count: Number(m.getAttribute("data-count")), first: Number(m.getAttribute("data-first")) })));
}

async function rowsOf(page, id) {
  return page.$eval("#" + id, (t) => Number(t.getAttribute("data-rows"))).catch(() => null);
}

async function main() {
  const chosen = options();
  const seen = { console: [], errors: [], dialogs: [], requests: [] };
  // Root cannot start chromium with its sandbox; the users of the program can.
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: browserPath(), headless: true, args,
                                           userDataDir: require("fs").mkdtempSync("/tmp/ph-chromium-") });
  try {
    const page = await browser.newPage();
    page.on("console", (m) => seen.console.push(m.type() + ": " + m.text()));
    page.on("pageerror", (e) => seen.errors.push(String((e && e.message) || e)));
    page.on("dialog", async (d) => { seen.dialogs.push(d.message()); await d.dismiss(); });
    page.on("request", (r) => {
      if (r.url() !== "file://" + chosen.report) seen.requests.push(r.url());
    });
    await page.setViewport({ width: 1280, height: 900 });
    const started = Date.now();
    await page.goto("file://" + chosen.report, { waitUntil: "load", timeout: 120000 });
    // A page whose script failed never gets ready: say what the browser saw.
    await page.waitForSelector("body[data-ready]", { timeout: 120000 }).catch((e) => {
      throw new Error("the page never got ready (" + e.message + "): " + JSON.stringify(seen));
    });
    const result = { opened_ms: Date.now() - started };
    result.title = await page.title();
    result.verdict = await page.$eval("#verdict", (v) => v.textContent).catch(() => null);
    result.summary = await page.$eval("#summary", (s) => s.textContent).catch(() => null);
    result.warnings = await page.$$eval("#warnings li", (l) => l.map((x) => x.textContent));
    result.partitions = await page.$$eval("#map rect.partition", (rects) => rects.map((r) => ({
      partition: Number(r.getAttribute("data-partition")), label: r.textContent })));
    result.marks = await marksShown(page);
    result.rows = {};
    for (const id of ["keywords-table", "files-table", "finds-table"]) result.rows[id] = await rowsOf(page, id);
    result.files = await page.$$eval("#files-table tbody tr", (rows) => rows.map((r) => r.cells[0].textContent));
    result.file_rows = await page.$$eval("#files-table tbody tr", (rows) => rows.map((r) =>
      Array.from(r.cells).map((c) => c.textContent)));
    result.find_places = await page.$$eval("#finds-table tbody tr", (rows) => rows.map((r) => r.cells[7].textContent));
    // A click on the first mark lists its finds, with their sectors' bytes.
    if (result.marks.length > 0) {
      await page.click("#map .mark");
      result.details = await page.$$eval("#details-finds li", (items) => items.map((i) => ({
        offset: Number(i.getAttribute("data-offset")), text: i.textContent })));
      result.hex = await page.$$eval("#details pre.hex", (dumps) => dumps.map((d) => ({
        lba: Number(d.getAttribute("data-lba")), first_line: d.textContent.split("\n")[0] })));
    }
    // The picture: the page as it first stands, with the first mark's finds listed.
    if (chosen.screenshot) await page.screenshot({ path: chosen.screenshot, fullPage: true });
    // Sorting the finds by their byte, the highest first (two clicks).
    const byte = await page.$$("#finds-table th");
    if (byte.length > 3) {
      await byte[3].click();
      await byte[3].click();
      result.first_byte_sorted_down = await page.$eval("#finds-table tbody tr", (r) => Number(r.cells[3].textContent)).catch(() => null);
    }
    if (chosen.filter !== null) {
      await page.type("#finds input[type=search]", chosen.filter);
      result.filtered_finds = await rowsOf(page, "finds-table");
    }
    // A drag across the first tenth of the map zooms into it.
    await page.$eval("#map", (m) => m.scrollIntoView());
    const box = await (await page.$("#map")).boundingBox();
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 10, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    result.zoomed_view = await page.$eval("#map-view", (v) => v.textContent);
    result.zoomed_marks = await marksShown(page);
    await page.click("#map-whole");
    result.seen = seen;
    process.stdout.write(JSON.stringify(result) + "\n");
  } finally {
    await browser.close();
  }
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(2); });
