// The HTML view of kelvra-report in headless Chromium:
//   node html-view.mjs CHECK --report KELVRA_REPORT --fixtures DIR --work DIR [--chromium PATH]
//   node html-view.mjs screenshot --report KELVRA_REPORT --profile PROFILE --out PNG [--chromium PATH]
// Each CHECK writes its page with kelvra-report and looks at it as a user
// would (the mouse, the legend), reading the values from the page's text.
// Exit status 77 (a skip for CTest) only when Chromium cannot start.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const SKIP = 77;

function parseArguments(argv) {
    const [check, ...rest] = argv;
    const options = { check };
    for (let i = 0; i < rest.length; i += 2) options[rest[i].replace(/^--/, "")] = rest[i + 1];
    return options;
}

function findChromium(given) {
    if (given) return given;
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
        for (const dir of (process.env.PATH || "").split(":")) {
            const candidate = path.join(dir, name);
            try {
                fs.accessSync(candidate, fs.constants.X_OK);
                return candidate;
            } catch {
                // not here
            }
        }
    }
    return null;
}

// Chromium's own background connections would fail on a closed network.
async function launch(options, puppeteer) {
    const executablePath = findChromium(options.chromium);
    if (!executablePath) {
        console.log("SKIP: no Chromium found on PATH (install the chromium package)");
        process.exit(SKIP);
    }
    const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-chromium-"));
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + userDataDir];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    try {
        const browser = await puppeteer.launch({ executablePath, args, headless: true, timeout: 60000 });
        return { browser, userDataDir };
    } catch (error) {
        fs.rmSync(userDataDir, { recursive: true, force: true });
        console.log("SKIP: Chromium (" + executablePath + ") cannot start: " + error.message.split("\n")[0]);
        process.exit(SKIP);
    }
}

function writeHtml(options, name, args) {
    const out = path.join(options.work, name + ".html");
    execFileSync(options.report, ["--html", out, ...args], { stdio: ["ignore", "ignore", "inherit"] });
    return out;
}

function fixture(options, name) {
    return path.join(options.fixtures, name);
}

// The samples of a profile, read plainly: time -> [{pid, name, pss, rss, size}].
function samplesOf(file) {
    const text = fs.readFileSync(file, "utf8");
    const samples = [];
    for (const block of text.split("<memprof ").slice(1)) {
        const time = Number(/time="(\d+)"/.exec(block)[1]);
        const records = [];
        for (const m of block.matchAll(/<process pid="(\d+)" size="(\d+)" rss="(\d+)" pss="(\d+)"([^>]*)>([^<]*)</g)) {
            if (m[6].startsWith("{")) continue; // a thread repeats its process
            records.push({ pid: Number(m[1]), size: Number(m[2]), rss: Number(m[3]), pss: Number(m[4]), name: m[6] });
        }
        samples.push({ time, records });
    }
    return samples;
}

function fail(message) {
    throw new Error(message);
}

function expectEqual(actual, expected, what) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) fail(what + ": got " + a + ", expected " + e);
}

// Opens the page, and fails on any console error, page error or request
// other than the page itself.
async function open(browser, file) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 900 });
    const problems = [];
    const url = pathToFileURL(file).href;
    page.on("console", (message) => { if (message.type() === "error") problems.push("console: " + message.text()); });
    page.on("pageerror", (error) => problems.push("page error: " + error.message));
    await page.setRequestInterception(true);
    page.on("request", (request) => {
        if (request.url() !== url) {
            problems.push("request: " + request.url());
            request.abort();
        } else {
            request.continue();
        }
    });
    await page.goto(url, { waitUntil: "load" });
    await page.waitForFunction(() => window.kelvraView && window.kelvraView.readyMs !== null);
    return { page, problems };
}

// The legend's rows as the page shows them: label -> value.
async function legend(page, chart = 0) {
    return page.evaluate((c) => {
        const rows = document.querySelectorAll(".chart")[c].querySelectorAll(".u-legend .u-series");
        return Array.from(rows).map((row) => ({
            label: row.querySelector(".u-label").textContent,
            value: row.querySelector(".u-value").textContent,
            shown: !row.classList.contains("u-off"),
        }));
    }, chart);
}

// Where a time of the chart is on the screen.
async function pointAt(page, time, chart = 0) {
    return page.evaluate((t, c) => {
        const plot = window.kelvraView.charts[c].plot;
        const box = plot.over.getBoundingClientRect();
        // The edges' own pixels are outside the plot.
        const x = Math.min(Math.max(plot.valToPos(t, "x"), 1), box.width - 1);
        return { x: box.left + x, y: box.top + box.height / 2 };
    }, time, chart);
}

function kb(value) {
    return new Intl.NumberFormat("en-US").format(value) + " kB";
}

const checks = {
    // Loads from file:// with nothing else fetched and no error.
    async load(browser, options) {
        const file = writeHtml(options, "load", [fixture(options, "complete.xml")]);
        const { page, problems } = await open(browser, file);
        const title = await page.title();
        if (!title.startsWith("build")) fail("title " + JSON.stringify(title));
        const charts = await page.evaluate(() => document.querySelectorAll(".chart canvas").length);
        if (charts !== 1) fail(charts + " chart canvases");
        expectEqual(problems, [], "problems");
    },

    // The legend at each sample shows the profile's own values.
    async hover(browser, options) {
        const profile = fixture(options, "complete.xml");
        const { page, problems } = await open(browser, writeHtml(options, "hover", [profile]));
        for (const sample of samplesOf(profile)) {
            const at = await pointAt(page, sample.time / 1e6);
            await page.mouse.move(at.x, at.y);
            const shown = await legend(page);
            const expected = new Map();
            for (const r of sample.records) expected.set(r.name, (expected.get(r.name) || 0) + r.pss);
            const sum = (key) => sample.records.reduce((a, r) => a + r[key], 0);
            const value = (label) => (shown.find((row) => row.label === label) || fail("no " + label)).value;
            for (const [name, pss] of expected) expectEqual(value(name), kb(pss), name + " at " + sample.time);
            expectEqual(value("Pss (sum)"), kb(sum("pss")), "Pss sum at " + sample.time);
            expectEqual(value("Rss (sum)"), kb(sum("rss")), "Rss sum at " + sample.time);
            expectEqual(value("Size (sum)"), kb(sum("size")), "Size sum at " + sample.time);
            const details = await page.$eval(".details", (node) => node.textContent);
            if (!details.startsWith("At ")) fail("details " + JSON.stringify(details));
        }
        expectEqual(problems, [], "problems");
    },

    // A click on a legend entry takes the series out of the stack, and back.
    async hide(browser, options) {
        const profile = fixture(options, "complete.xml");
        const { page, problems } = await open(browser, writeHtml(options, "hide", [profile]));
        const top = () => page.evaluate(() => {
            const plot = window.kelvraView.charts[0].plot;
            const groups = window.kelvraView.charts[0].groups.length;
            return plot.data[groups].slice();  // the stack's top: its last series
        });
        const before = await top();
        const samples = samplesOf(profile);
        const cc = samples.map((s) => s.records.filter((r) => r.name === "cc").reduce((a, r) => a + r.pss, 0));
        const entries = await page.$$(".chart .u-legend .u-series");
        const labels = await legend(page);
        const index = labels.findIndex((row) => row.label === "cc");
        await entries[index].click();
        expectEqual((await legend(page))[index].shown, false, "cc shown after a click");
        expectEqual(await top(), before.map((v, i) => v - cc[i]), "the stack without cc");
        await entries[index].click();
        expectEqual(await top(), before, "the stack with cc again");
        expectEqual(problems, [], "problems");
    },

    // A drag zooms into a time range; a double-click returns to the whole.
    async zoom(browser, options) {
        const { page, problems } = await open(browser, writeHtml(options, "zoom", [fixture(options, "complete.xml")]));
        const range = () => page.evaluate(() => {
            const x = window.kelvraView.charts[0].plot.scales.x;
            return [x.min, x.max];
        });
        const [min, max] = await range();
        const from = await pointAt(page, 0.1), to = await pointAt(page, 0.3);
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(to.x, to.y, { steps: 5 });
        await page.mouse.up();
        const [zoomedMin, zoomedMax] = await range();
        if (!(Math.abs(zoomedMin - 0.1) < 0.01 && Math.abs(zoomedMax - 0.3) < 0.01))
            fail("zoomed to " + zoomedMin + ".." + zoomedMax);
        await page.mouse.click(from.x, from.y, { clickCount: 2 });
        expectEqual(await range(), [min, max], "the range after a double-click");
        expectEqual(problems, [], "problems");
    },

    // The button downloads what is shown: the shown series, in the shown range.
    async csv(browser, options) {
        const profile = fixture(options, "complete.xml");
        const { page, problems } = await open(browser, writeHtml(options, "csv", [profile]));
        const downloads = path.join(options.work, "downloads");
        fs.rmSync(downloads, { recursive: true, force: true });
        fs.mkdirSync(downloads);
        const session = await page.createCDPSession();
        await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
        const entries = await page.$$(".chart .u-legend .u-series");
        const index = (await legend(page)).findIndex((row) => row.label === "cc");
        await entries[index].click(); // cc hidden
        await page.evaluate(() => window.kelvraView.charts[0].plot.setScale("x", { min: 0.1, max: 0.35 }));
        await page.click("section.run button");
        const file = path.join(downloads, "kelvra-profile.csv");
        for (let i = 0; i < 100 && !fs.existsSync(file); ++i) await new Promise((done) => setTimeout(done, 50));
        const rows = fs.readFileSync(file, "utf8").trim().split("\n");
        // Each name's Pss at each sample; the names in the order of their peaks, as stacked.
        const samples = samplesOf(profile);
        const pssOf = (sample, name) => sample.records.filter((r) => r.name === name).reduce((a, r) => a + r.pss, 0);
        const names = [...new Set(samples.flatMap((sample) => sample.records.map((r) => r.name)))]
            .filter((name) => name !== "cc")
            .map((name) => [name, Math.max(...samples.map((sample) => pssOf(sample, name)))])
            .sort((a, b) => b[1] - a[1]).map(([name]) => name);
        const expected = [["time_s", ...names.map((name) => name + " pss_kb"), "pss_kb (sum)"].join(",")];
        for (const sample of samples) {
            const t = sample.time / 1e6;
            if (t < 0.1 || t > 0.35) continue;
            expected.push([t, ...names.map((name) => pssOf(sample, name)),
                sample.records.reduce((a, r) => a + r.pss, 0)].join(","));
        }
        expectEqual(rows, expected, "the CSV");
        expectEqual(problems, [], "problems");
    },

    // Names that are markup or script show as text and run nothing.
    async hostile(browser, options) {
        const profile = fixture(options, "hostile-names.xml");
        const { page, problems } = await open(browser, writeHtml(options, "hostile", [profile]));
        const names = samplesOf(profile)[0].records.map((r) => r.name
            .replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&#x2028;/g, "\u2028").replace(/&#x2029;/g, "\u2029"));
        const seen = await page.evaluate(() => ({
            title: document.title,
            pwned: window.kelvraPwned === 1,
            images: document.images.length,
            scripts: document.scripts.length,
            heading: document.getElementById("title").textContent,
            labels: Array.from(document.querySelectorAll(".u-legend .u-label")).map((n) => n.textContent),
            cells: Array.from(document.querySelectorAll("td")).map((n) => n.textContent),
        }));
        if (seen.title === "x") fail("a name set the title");
        expectEqual(seen.pwned, false, "a name ran its handler");
        expectEqual(seen.images, 0, "images");
        expectEqual(seen.scripts, 3, "script elements");
        expectEqual(seen.heading, names[0], "the heading");
        for (const name of names) {
            if (!seen.labels.includes(name)) fail("legend without " + JSON.stringify(name));
            if (!seen.cells.includes(name)) fail("table without " + JSON.stringify(name));
        }
        expectEqual(problems, [], "problems");
    },

    // A profile of the current format: its phases as a table (and bands),
    // the command lines at the pointer and in the process table, the sums of
    // its other figures as lines.
    async phases(browser, options) {
        const { page, problems } = await open(browser, writeHtml(options, "phases",
            [fixture(options, "phases.xml")]));
        const at = await pointAt(page, 0.201);
        await page.mouse.move(at.x, at.y);
        const seen = await page.evaluate(() => ({
            phases: Array.from(document.querySelectorAll("h3 + .table-box tbody tr"))
                .map((tr) => Array.from(tr.children).map((td) => td.textContent)),
            details: document.querySelector(".details").textContent,
            headers: Array.from(document.querySelectorAll("th")).map((th) => th.textContent),
            facts: Array.from(document.querySelectorAll(".fact")).map((f) => f.textContent),
        }));
        if (!seen.facts.includes("Largest process's exact peak Rss2.8 MiBcc1plus (501)"))
            fail("no exact peak among " + JSON.stringify(seen.facts));
        expectEqual(seen.phases.slice(0, 2), [
            ["load data", "500", "0.050 s", "0.250 s", "0.200 s"],
            ["link <script>", "500", "0.250 s", "0.301 s", "0.051 s"],
        ], "the phases");
        expectEqual(seen.details, "At 0.201 s: cc1plus \u2014 cc1plus (501, 2,500 kB): cc1plus -O2 -o big.o big.c",
            "the details at the pointer");
        const shown = await legend(page);
        expectEqual(shown.map((row) => row.label),
            ["Time", "cc1plus", "make", "Pss (sum)", "Rss (sum)", "Size (sum)", "Uss (sum)", "Swap (sum)"], "the legend");
        expectEqual(shown.find((row) => row.label === "Uss (sum)").value, "2,560 kB", "Uss at 0.201 s");
        for (const header of ["command line", "peak Uss", "peak Swap"])
            if (!seen.headers.includes(header)) fail("no column " + header);
        if (seen.headers.includes("charged peak")) fail("a charged peak without a cgroup");
        expectEqual(problems, [], "problems");

        // With a cgroup: each phase's exact charged peak, from the mark that
        // ends it; a mark read with the one before it ends a phase of none.
        const charged = await open(browser, writeHtml(options, "phases-charged",
            [fixture(options, "phases-charged.xml")]));
        const rows = await charged.page.evaluate(() =>
            Array.from(document.querySelectorAll("h3 + .table-box tbody tr")).slice(0, 4)
                .map((tr) => [tr.children[0].textContent, tr.children[5].textContent]));
        expectEqual(rows, [["configure", "\u2013"], ["fetch", kb(22528)], ["compile", kb(235520)], ["link", kb(21504)]],
            "the charged peaks");
        expectEqual(charged.problems, [], "problems");
    },

    // With a baseline, a chart of each run and the comparison.
    async baseline(browser, options) {
        const file = writeHtml(options, "baseline",
            ["--baseline", fixture(options, "complete.xml"), fixture(options, "baseline-new.xml")]);
        const { page, problems } = await open(browser, file);
        const seen = await page.evaluate(() => ({
            charts: window.kelvraView.charts.length,
            headings: Array.from(document.querySelectorAll("h2")).map((n) => n.textContent),
        }));
        expectEqual(seen.charts, 2, "charts");
        if (!seen.headings[0].startsWith("baseline: ") || !seen.headings[1].startsWith("this run: "))
            fail("headings " + JSON.stringify(seen.headings));
        if (!seen.headings.includes("Against the baseline")) fail("no comparison");
        expectEqual(problems, [], "problems");
    },

    // A job of several profiles: its peaks, one row per profile, and a chart
    // of each.
    async job(browser, options) {
        const files = ["job-rank0.xml", "job-rank1.xml", "job-rank2-classic.xml"].map((f) => fixture(options, f));
        const { page, problems } = await open(browser, writeHtml(options, "job", files));
        const seen = await page.evaluate(() => ({
            charts: window.kelvraView.charts.length,
            heading: document.querySelector("h2").textContent,
            facts: Array.from(document.querySelectorAll(".fact")).slice(0, 2).map((f) => f.textContent),
            note: document.querySelector(".run .note").textContent,
            rows: Array.from(document.querySelector(".run .table-box").querySelectorAll("tbody tr"))
                .map((tr) => Array.from(tr.children).map((td) => td.textContent)),
        }));
        expectEqual(seen.charts, 3, "charts");
        expectEqual(seen.heading, "The job of 3 profiles", "the heading");
        expectEqual(seen.facts, ["Sum of peaks8.3 MiBa sum that need not have occurred",
            "Job peak5.9 MiB2026-12-21 13:51:23.500 UTC, most in " + files[1] + ": 3.9 MiB"], "the job's facts");
        expectEqual(seen.note, "Without a start time, left out of the job peak: " + files[2], "the note");
        expectEqual(seen.rows, [["node1", "0", kb(3000), files[0]], ["node1", "1", kb(4000), files[1]],
            ["", "", kb(1500), files[2]]], "the profiles");
        expectEqual(problems, [], "problems");
    },

    // How soon a long profile's page is drawn and answers a hover; printed,
    // not judged: the machine may be busy.
    async interactive(browser, options) {
        const profile = path.join(options.work, "long.xml");
        const lines = ['<?xml version="1.0"?>', '<profile main="1000">'];
        for (let s = 0; s < 20000; ++s) {
            lines.push('<memprof time="' + s * 100000 + '">');
            for (let p = 0; p < 12; ++p) {
                const pss = 1000 + ((s * 7919 + p * 104729) % 5000);
                lines.push('<process pid="' + (1000 + p + 12 * Math.floor(s / 2000)) + '" size="' + 3 * pss +
                    '" rss="' + 2 * pss + '" pss="' + pss + '">cc' + (p % 12) + "</process>");
            }
            lines.push("</memprof>");
        }
        lines.push("</profile>");
        fs.writeFileSync(profile, lines.join("\n") + "\n");
        const file = writeHtml(options, "interactive", [profile]);
        const started = Date.now();
        const { page, problems } = await open(browser, file);
        const at = await pointAt(page, 1000);
        await page.mouse.move(at.x, at.y);
        await page.waitForFunction(() => document.querySelector(".details").textContent.startsWith("At "));
        const hovered = Date.now() - started;
        const painted = await page.evaluate(() => {
            const paint = performance.getEntriesByName("first-contentful-paint")[0];
            return { paint: paint ? paint.startTime : null, ready: window.kelvraView.readyMs,
                points: window.kelvraView.charts[0].plot.data[0].length };
        });
        console.log("long profile: " + (fs.statSync(profile).size / 1e6).toFixed(1) + " MB, 20000 samples of 12 processes; page " +
            (fs.statSync(file).size / 1e6).toFixed(2) + " MB, " + painted.points + " points; first paint " +
            Math.round(painted.paint) + " ms, drawn " + Math.round(painted.ready) + " ms, hover answered " +
            hovered + " ms after the load began");
        if (painted.points > 2000) fail(painted.points + " points");
        expectEqual(problems, [], "problems");
    },

    // The picture in the README.
    async screenshot(browser, options) {
        const file = path.join(os.tmpdir(), "kelvra-screenshot-" + process.pid + ".html");
        execFileSync(options.report, ["--html", file, options.profile], { stdio: ["ignore", "ignore", "inherit"] });
        try {
            const { page, problems } = await open(browser, file);
            await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
            const chart = await page.$("section.run");
            const box = await chart.boundingBox();
            const at = await page.evaluate(() => {
                const plot = window.kelvraView.charts[0].plot;
                const time = plot.data[0][Math.floor(plot.data[0].length * 0.6)];
                const r = plot.over.getBoundingClientRect();
                return { x: r.left + plot.valToPos(time, "x"), y: r.top + r.height * 0.7 };
            });
            await page.mouse.move(at.x, at.y);
            const details = await page.$(".details");
            const bottom = (await details.boundingBox()).y + 40;
            await page.screenshot({ path: options.out, clip: { x: 0, y: box.y - 10, width: 1200, height: bottom - box.y } });
            expectEqual(problems, [], "problems");
        } finally {
            fs.rmSync(file, { force: true });
        }
    },
};

async function main() {
    const options = parseArguments(process.argv.slice(2));
    const check = checks[options.check];
    if (!check) {
        console.error("unknown check " + options.check + "; the checks: " + Object.keys(checks).join(", "));
        process.exit(2);
    }
    const puppeteer = require(options.modules ? path.resolve(options.modules, "puppeteer-core") : "puppeteer-core");
    if (options.work) fs.mkdirSync(options.work, { recursive: true });
    const { browser, userDataDir } = await launch(options, puppeteer);
    let status = 0;
    try {
        await check(browser, options);
        console.log(options.check + ": passed");
    } catch (error) {
        console.error(options.check + ": FAILED: " + error.message);
        status = 1;
    } finally {
        await browser.close();
        fs.rmSync(userDataDir, { recursive: true, force: true });
    }
    process.exit(status);
}

main();
