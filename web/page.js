// The HTML view of kelvra-report: reads the data that kelvra-report put into
// the page as JSON and draws it with uPlot. Every name and command line comes
// from the profiled programs: it only ever goes into the page as text
// (textContent, canvas text), never as markup.
"use strict";

(function () {
    const STACKED = 8; // groups of processes stacked on their own; the rest is "other"
    const COLORS = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2", "#edc948", "#b07aa1", "#ff9da7",
        "#9c755f"];
    const OTHER_COLOR = "#a0a4ab";
    const view = { charts: [], readyMs: null };
    window.kelvraView = view; // what the browser tests look at

    function el(tag, className, text) {
        const node = document.createElement(tag);
        if (className) node.className = className;
        if (text !== undefined && text !== null) node.textContent = String(text);
        return node;
    }

    function css(name) {
        return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    }

    const grouping = new Intl.NumberFormat("en-US");
    function kb(value) {
        return value === null || value === undefined ? "\u2013" : grouping.format(value) + " kB";
    }
    function size(value) {
        if (value === null || value === undefined) return "\u2013";
        const units = [["GiB", 1024 * 1024], ["MiB", 1024]];
        for (const [unit, factor] of units) {
            if (Math.abs(value) < factor) continue;
            const scaled = value / factor;
            return (Number.isInteger(scaled) ? scaled : scaled.toFixed(1)) + " " + unit;
        }
        return value + " kB";
    }
    // Ticks of the size axis at round sizes in kB, MiB and GiB.
    const SIZE_STEPS = [1, 1024, 1024 * 1024, 1024 * 1024 * 1024].flatMap((unit) =>
        [1, 2, 5, 10, 25, 50, 100, 250, 500].map((step) => step * unit));

    function seconds(value) {
        if (value === null || value === undefined) return "\u2013";
        if (Math.abs(value) >= 120) {
            const minutes = Math.floor(value / 60);
            return minutes + " min " + (value - 60 * minutes).toFixed(1) + " s";
        }
        return value.toFixed(value < 10 ? 3 : 1) + " s";
    }
    function alpha(color, a) {
        const n = parseInt(color.slice(1), 16);
        return "rgba(" + (n >> 16) + "," + ((n >> 8) & 255) + "," + (n & 255) + "," + a + ")";
    }

    function fact(parent, label, value, who) {
        const box = el("div", "fact");
        box.append(el("div", "label", label), el("div", "value", value));
        if (who) box.append(el("div", "who", who));
        parent.append(box);
        return box;
    }

    // Pss, Rss and Size first, as the summary has them; the others after.
    function peakOrder(figures) {
        const rank = (f) => { const i = ["pss", "rss", "size"].indexOf(f.attribute); return i < 0 ? 3 : i; };
        return figures.slice().sort((a, b) => rank(a) - rank(b));
    }

    // The summary of one profile, as --json has it.
    function summaryFacts(parent, summary, verdicts, figures) {
        const facts = el("div", "facts");
        for (const figure of peakOrder(figures)) {
            const peak = summary["peak_" + figure.attribute];
            if (!peak) continue;
            const who = figure.attribute === "pss" ? peak.processes.slice(0, 3)
                .map((p) => p.name + " (" + p.pid + ") " + size(p.pss_kb)).join(", ") : "";
            fact(facts, "Peak " + figure.label + (figure.attribute === "pss" ? "" : " (sum)") + " at " +
                seconds(peak.time_s), size(peak.kb), who);
        }
        fact(facts, "Duration", seconds(summary.duration_s),
            summary.samples + " samples, every " + summary.median_interval_ms + " ms");
        if (summary.growth && summary.growth.significant)
            fact(facts, "Pss growth after the warm-up", size(summary.growth.pss_kb_per_min) + "/min",
                "r\u00B2 " + summary.growth.r2.toFixed(2) + (summary.growth.steady ? ", steady" : ""));
        const exact = summary.exact;
        if (exact) {
            if (exact.largest_rss_kb !== null && exact.largest_rss_kb !== undefined)
                fact(facts, "Largest process's exact peak Rss", size(exact.largest_rss_kb),
                    exact.largest_rss_name ? exact.largest_rss_name + " (" + exact.largest_rss_pid + ")" : "");
            if (exact.charged_peak_kb !== null && exact.charged_peak_kb !== undefined)
                fact(facts, "Exact charged peak (page cache and kernel memory included)",
                    size(exact.charged_peak_kb),
                    "sampled: " + size(exact.charged_sampled_kb) +
                    (exact.oom_kills ? ", OOM kills: " + exact.oom_kills : ""));
        }
        if (!summary.complete) fact(facts, "Profile", "incomplete", "kelvra did not end it");
        parent.append(facts);
        for (const verdict of verdicts) {
            if (verdict.file !== summary.file) continue;
            parent.append(el("p", "verdict " + (verdict.exceeded ? "over" : "ok"), verdict.message));
        }
    }

    // The processes of a run as groups, by name or by pid, with each group's
    // Pss at each point; the largest peaks first, the rest as "other".
    function groupsOf(run, summary, by) {
        const processes = summary.processes;
        const keyOf = (i) => by === "pid" ? processes[i].pid + " " + processes[i].name : processes[i].name;
        const index = new Map();
        const groups = [];
        const groupOf = processes.map((p, i) => {
            const key = keyOf(i);
            if (!index.has(key)) {
                index.set(key, groups.length);
                groups.push({ label: by === "pid" ? p.name + " (" + p.pid + ")" : p.name, members: [], peak: 0 });
            }
            const g = index.get(key);
            groups[g].members.push(i);
            return g;
        });
        const points = run.time_s.length;
        const values = groups.map(() => new Float64Array(points));
        run.processes_pss_kb.forEach((pairs, t) => {
            for (let j = 0; j < pairs.length; j += 2) values[groupOf[pairs[j]]][t] += pairs[j + 1];
        });
        groups.forEach((g, i) => { g.peak = values[i].reduce((a, b) => Math.max(a, b), 0); });
        const order = groups.map((g, i) => i).sort((a, b) => groups[b].peak - groups[a].peak);
        const shown = order.slice(0, STACKED).map((i) => ({ ...groups[i], values: Array.from(values[i]) }));
        const rest = order.slice(STACKED);
        if (rest.length > 0) {
            const other = new Array(points).fill(0);
            for (const i of rest) for (let t = 0; t < points; ++t) other[t] += values[i][t];
            shown.push({ label: "other (" + rest.length + ")", members: rest.flatMap((i) => groups[i].members),
                values: other, other: true });
        }
        return shown;
    }

    // One chart: the stack of Pss by group, and the sums as lines.
    class RunChart {
        constructor(parent, run, summary, marks) {
            this.run = run;
            this.summary = summary;
            this.marks = marks;
            this.by = "name";
            this.focused = null;
            this.box = el("div", "chart");
            this.details = el("div", "details");
            parent.append(this.box, this.details);
            this.build();
        }

        build() {
            const run = this.run;
            this.groups = groupsOf(run, this.summary, this.by);
            // The sums as lines; only Pss's is on to begin with.
            const DASHES = [[6, 4], [], [2, 3], [8, 2, 2, 2], [1, 4]];
            const lines = peakOrder(run.sums).map((sum, i) => ({ label: sum.label + " (sum)", key: sum.column,
                values: sum.values, show: sum.attribute === "pss", dash: DASHES[i % DASHES.length] }));
            const fg = css("--fg"), grid = css("--grid");
            const series = [{ label: "Time", value: (u, v) => seconds(v) }];
            this.groups.forEach((g, i) => {
                const color = g.other ? OTHER_COLOR : COLORS[i % COLORS.length];
                series.push({ label: g.label, stroke: color, fill: alpha(color, 0.55), width: 1, points: { show: false },
                    value: (u, v, si, idx) => idx === null ? "\u2013" : kb(this.groups[si - 1].values[idx]) });
            });
            this.lineBase = series.length;
            this.lines = lines;
            for (const line of lines)
                series.push({ label: line.label, stroke: fg, width: 1.5, dash: line.dash, show: line.show,
                    points: { show: false },
                    value: (u, v, si, idx) => idx === null ? "\u2013" : kb(line.values[idx]) });
            const width = Math.max(320, this.box.clientWidth || 900);
            const opts = {
                width, height: 380,
                series,
                cursor: { drag: { x: true, y: false }, focus: { prox: 24 } },
                focus: { alpha: 0.35 },
                // Room for the exact peaks' levels too.
                scales: { x: { time: false }, y: { range: (u, min, max) => [0, Math.max(1, max, ...this.levels().map(
                    (level) => level[1])) * 1.05] } },
                axes: [
                    { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid }, values: (u, v) => v.map(seconds) },
                    { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid }, size: 80, incrs: SIZE_STEPS,
                        values: (u, v) => v.map(size) },
                ],
                hooks: {
                    setSeries: [(u, i, o) => this.seriesChanged(i, o)],
                    setCursor: [() => this.showDetails()],
                    drawAxes: [(u) => this.drawPhases(u)],
                    draw: [(u) => this.drawExact(u)],
                },
            };
            if (this.plot) this.plot.destroy();
            this.plot = null;
            const data = this.stacked();
            opts.bands = this.bands;
            this.plot = new uPlot(opts, data, this.box);
        }

        // The stacked values of the shown groups, the largest at the bottom,
        // and the bands that fill between them.
        stacked() {
            const points = this.run.time_s.length;
            const data = [this.run.time_s];
            const below = new Array(points).fill(0);
            this.bands = [];
            let previous = null;
            this.groups.forEach((g, i) => {
                const shown = !this.plot || this.plot.series[i + 1].show;
                if (shown) {
                    for (let t = 0; t < points; ++t) below[t] += g.values[t];
                    if (previous !== null) this.bands.push({ series: [i + 1, previous] });
                    previous = i + 1;
                }
                data.push(below.slice());
            });
            for (const line of this.lines) data.push(line.values);
            return data;
        }

        restack() {
            const u = this.plot;
            const data = this.stacked();
            u.batch(() => {
                while (u.bands.length > 0) u.delBand(0);
                for (const band of this.bands) u.addBand(band);
                u.setData(data, false);
                u.redraw();
            });
        }

        seriesChanged(i, o) {
            if (o && o.focus !== undefined) {
                this.focused = o.focus && i !== null ? i : null;
                this.showDetails();
            }
            if (o && o.show !== undefined && i !== null && i < this.lineBase) this.restack();
        }

        // The time and the focused group's processes with their command lines.
        showDetails() {
            const u = this.plot;
            const idx = u.cursor.idx;
            if (idx === null || idx === undefined) {
                this.details.textContent = "";
                return;
            }
            let gi = this.focused !== null && this.focused < this.lineBase ? this.focused - 1 : -1;
            if (gi < 0) {
                let most = -1;
                this.groups.forEach((g, i) => {
                    if (u.series[i + 1].show && g.values[idx] > most) { most = g.values[idx]; gi = i; }
                });
            }
            if (gi < 0) return;
            const here = new Map(this.run.processes_pss_kb[idx].reduce((pairs, v, j, all) => {
                if (j % 2 === 0) pairs.push([v, all[j + 1]]);
                return pairs;
            }, []));
            const members = this.groups[gi].members.filter((m) => here.has(m)).slice(0, 4).map((m) => {
                const p = this.summary.processes[m];
                const line = p.command_line;
                return p.name + " (" + p.pid + ", " + kb(here.get(m)) + ")" + (line ? ": " + line : "");
            });
            this.details.textContent = "At " + seconds(this.run.time_s[idx]) + ": " + this.groups[gi].label +
                (members.length ? " \u2014 " + members.join("; ") : "");
        }

        // The phases, from one mark to the next, as labelled bands.
        drawPhases(u) {
            if (!this.marks || this.marks.length === 0) return;
            const ctx = u.ctx;
            const end = this.run.time_s[this.run.time_s.length - 1];
            ctx.save();
            ctx.font = Math.round(11 * devicePixelRatio) + "px system-ui, sans-serif";
            ctx.textAlign = "left";
            ctx.textBaseline = "top";
            this.marks.forEach((mark, i) => {
                const to = i + 1 < this.marks.length ? this.marks[i + 1].time_s : end;
                const left = Math.max(u.bbox.left, u.valToPos(mark.time_s, "x", true));
                const right = Math.min(u.bbox.left + u.bbox.width, u.valToPos(to, "x", true));
                if (right <= left) return;
                ctx.fillStyle = css(i % 2 ? "--phase-alt" : "--phase");
                ctx.fillRect(left, u.bbox.top, right - left, u.bbox.height);
                ctx.fillStyle = css("--muted");
                ctx.fillText(mark.text, left + 4 * devicePixelRatio, u.bbox.top + 4 * devicePixelRatio,
                    Math.max(1, right - left - 8 * devicePixelRatio));
            });
            ctx.restore();
        }

        // The exact peaks that the profile has: [label, kB].
        levels() {
            const exact = this.summary.exact;
            if (!exact) return [];
            return [["charged_peak_kb", "exact charged peak (page cache and kernel memory included)"],
                ["largest_rss_kb", "largest process's exact peak Rss"]]
                .filter(([key]) => exact[key] !== null && exact[key] !== undefined)
                .map(([key, label]) => [label, exact[key]]);
        }

        // The exact peaks as labelled levels.
        drawExact(u) {
            const ctx = u.ctx;
            ctx.save();
            ctx.font = Math.round(11 * devicePixelRatio) + "px system-ui, sans-serif";
            ctx.strokeStyle = ctx.fillStyle = css("--over");
            // Below the line, at the right: the phases' labels are at the top left.
            ctx.textAlign = "right";
            ctx.textBaseline = "top";
            ctx.setLineDash([4 * devicePixelRatio, 3 * devicePixelRatio]);
            for (const [label, value] of this.levels()) {
                const y = u.valToPos(value, "y", true);
                if (y < u.bbox.top || y > u.bbox.top + u.bbox.height) continue;
                ctx.beginPath();
                ctx.moveTo(u.bbox.left, y);
                ctx.lineTo(u.bbox.left + u.bbox.width, y);
                ctx.stroke();
                ctx.fillText(label + " " + size(value), u.bbox.left + u.bbox.width - 6 * devicePixelRatio,
                    y + 4 * devicePixelRatio);
            }
            ctx.restore();
        }

        // The shown series within the shown time range, as CSV.
        csv() {
            const u = this.plot;
            const min = u.scales.x.min, max = u.scales.x.max;
            const quote = (text) => /[",\n\r]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
            const columns = [];
            this.groups.forEach((g, i) => { if (u.series[i + 1].show) columns.push([g.label + " pss_kb", g.values]); });
            this.lines.forEach((line, i) => {
                if (u.series[this.lineBase + i].show) columns.push([line.key + " (sum)", line.values]);
            });
            const rows = [["time_s"].concat(columns.map((c) => c[0])).map(quote).join(",")];
            this.run.time_s.forEach((t, idx) => {
                if (t < min || t > max) return;
                rows.push([t].concat(columns.map((c) => c[1][idx])).join(","));
            });
            return rows.join("\n") + "\n";
        }

        download() {
            const blob = new Blob([this.csv()], { type: "text/csv" });
            const a = el("a");
            a.href = URL.createObjectURL(blob);
            a.download = "kelvra-" + (this.run.baseline ? "baseline" : "profile") + ".csv";
            document.body.append(a);
            a.click();
            a.remove();
            setTimeout(() => URL.revokeObjectURL(a.href), 1000);
        }

        resize() {
            this.plot.setSize({ width: Math.max(320, this.box.clientWidth), height: 380 });
        }
    }

    function sortableTable(parent, columns, rows) {
        const table = el("table");
        const head = el("tr");
        const body = el("tbody");
        let sorted = null, descending = false;
        const fill = () => {
            body.replaceChildren(...rows.map((row) => {
                const tr = el("tr");
                columns.forEach((c) => tr.append(el("td", c.className || (c.number ? "number" : ""),
                    c.show ? c.show(row[c.key]) : row[c.key])));
                return tr;
            }));
        };
        columns.forEach((c, ci) => {
            const th = el("th", c.number ? "number" : "", c.label);
            th.addEventListener("click", () => {
                descending = sorted === ci ? !descending : c.number;
                sorted = ci;
                head.querySelectorAll("th").forEach((h) => h.removeAttribute("aria-sort"));
                th.setAttribute("aria-sort", descending ? "descending" : "ascending");
                const sign = descending ? -1 : 1;
                rows.sort((a, b) => {
                    const x = a[c.key], y = b[c.key];
                    return sign * (typeof x === "number" ? x - y : String(x).localeCompare(String(y)));
                });
                fill();
            });
            head.append(th);
        });
        const thead = el("thead");
        thead.append(head);
        table.append(thead, body);
        fill();
        const box = el("div", "table-box");
        box.append(table);
        parent.append(box);
        return table;
    }

    function processTable(parent, summary, figures) {
        const rows = summary.processes.map((p) => ({ ...p }));
        const columns = [
            { key: "pid", label: "pid", number: true },
            { key: "name", label: "name" },
        ];
        for (const figure of peakOrder(figures)) {
            const key = "peak_" + figure.column;
            if (rows.some((row) => row[key] !== null && row[key] !== undefined))
                columns.push({ key, label: "peak " + figure.label, number: true, show: kb });
        }
        columns.push(
            { key: "first_s", label: "first seen", number: true, show: seconds },
            { key: "last_s", label: "last seen", number: true, show: seconds },
            { key: "threads", label: "threads", number: true });
        if (rows.some((row) => row.command_line))
            columns.splice(2, 0, { key: "command_line", label: "command line", className: "command" });
        return sortableTable(parent, columns, rows);
    }

    // Each phase from its mark to the next, or to the last sample, with its
    // exact charged peak where the report has one: the phase's own, or the
    // peak since the start where the kernel could not reset it.
    function phaseTable(parent, run, summary) {
        const end = run.time_s[run.time_s.length - 1];
        const marked = summary.phases.filter((phase) => phase.text !== null);
        const rows = run.marks.map((mark, i) => {
            const to = i + 1 < run.marks.length ? run.marks[i + 1].time_s : Math.max(end, mark.time_s);
            const phase = marked[i] || {};
            return { text: mark.text, pid: mark.pid === null ? "" : mark.pid, from: mark.time_s, to,
                duration: to - mark.time_s, charged: phase.charged_peak_kb ?? null,
                sinceStart: phase.charged_since_start_kb ?? null };
        });
        const columns = [
            { key: "text", label: "phase" },
            { key: "pid", label: "marked by", number: true },
            { key: "from", label: "from", number: true, show: seconds },
            { key: "to", label: "to", number: true, show: seconds },
            { key: "duration", label: "duration", number: true, show: seconds },
        ];
        for (const [key, label] of [["charged", "charged peak"], ["sinceStart", "charged since the start"]])
            if (rows.some((row) => row[key] !== null)) columns.push({ key, label, number: true, show: kb });
        return sortableTable(parent, columns, rows);
    }

    function comparison(parent, baseline) {
        parent.append(el("h2", "", "Against the baseline"));
        const facts = el("div", "facts");
        const change = (c) => (c.change_kb >= 0 ? "+" : "") + size(c.change_kb) +
            (c.change_percent === null ? "" : " (" + (c.change_percent >= 0 ? "+" : "") + c.change_percent.toFixed(1) + "%)");
        fact(facts, "Peak Pss", change(baseline.peak_pss), size(baseline.peak_pss.baseline_kb) + " \u2192 " +
            size(baseline.peak_pss.new_kb));
        fact(facts, "Peak Rss (sum)", change(baseline.peak_rss), size(baseline.peak_rss.baseline_kb) + " \u2192 " +
            size(baseline.peak_rss.new_kb));
        fact(facts, "Duration", seconds(baseline.duration.change_s), seconds(baseline.duration.baseline_s) +
            " \u2192 " + seconds(baseline.duration.new_s));
        parent.append(facts);
        parent.append(el("h3", "", "Peak Pss by process name"));
        sortableTable(parent, [
            { key: "name", label: "name" },
            { key: "baseline_kb", label: "baseline", number: true, show: kb },
            { key: "new_kb", label: "this run", number: true, show: kb },
            { key: "change_kb", label: "change", number: true, show: kb },
        ], baseline.names.map((n) => ({ ...n })));
    }

    // A job of several profiles: the sum of their peaks, the most they held
    // at one moment, and one row per profile.
    function jobSection(parent, report) {
        const job = report.job;
        const section = el("section", "run");
        section.append(el("h2", "", "The job of " + report.profiles.length + " profiles"));
        const facts = el("div", "facts");
        fact(facts, "Sum of peaks", size(job.sum_of_peaks_kb), "a sum that need not have occurred");
        if (job.peak_pss_kb === null) {
            fact(facts, "Job peak", "\u2013", "no profile has a start time to align it on");
        } else {
            const moment = new Date(job.time_unix_s * 1000).toISOString().replace("T", " ").replace("Z", " UTC");
            fact(facts, "Job peak" + (job.exact ? "" : " (at most)"), size(job.peak_pss_kb),
                moment + ", most in " + job.largest.file + ": " + size(job.largest.pss_kb));
        }
        section.append(facts);
        if (job.unaligned.length > 0)
            section.append(el("p", "note", "Without a start time, left out of the job peak: " + job.unaligned.join(", ")));
        sortableTable(section, [
            { key: "host", label: "host" },
            { key: "rank", label: "rank" },
            { key: "peak_pss_kb", label: "peak Pss", number: true, show: kb },
            { key: "file", label: "profile" },
        ], report.profiles.map((p) => ({ host: p.host || "", rank: p.rank || "", peak_pss_kb: p.peak_pss_kb,
            file: p.file })));
        parent.append(section);
    }

    function render() {
        const data = JSON.parse(document.getElementById("kelvra-data").textContent);
        const report = data.report;
        const runsBox = document.getElementById("runs");
        runsBox.replaceChildren();
        view.charts = [];
        const summaryOf = (run) => run.baseline ? report.baseline.profile : report.profiles[run.summary];
        const main = data.runs.find((run) => !run.baseline) || data.runs[0];
        if (main) {
            const summary = summaryOf(main);
            const title = summary.command || summary.file;
            document.getElementById("title").textContent = title;
            document.title = title + " \u2014 kelvra report";
            document.getElementById("files").textContent = data.runs.map((r) => summaryOf(r).file).join(" \u00B7 ");
        }
        if (report.job) jobSection(runsBox, report);
        for (const run of data.runs) {
            const summary = summaryOf(run);
            const section = el("section", "run");
            section.append(el("h2", "", (run.label ? run.label + ": " : "") + (summary.command || "") +
                " \u2014 " + summary.file));
            summaryFacts(section, summary, report.budgets, data.figures);
            const controls = el("div", "controls");
            const by = el("select");
            for (const [value, label] of [["name", "Stack by process name"], ["pid", "Stack by process"]]) {
                const option = el("option", "", label);
                option.value = value;
                by.append(option);
            }
            const save = el("button", "", "Download the shown data as CSV");
            controls.append(by, save);
            section.append(controls);
            runsBox.append(section);
            if (run.time_s.length === 0) {
                section.append(el("p", "note", "The profile has no samples."));
                continue;
            }
            const chart = new RunChart(section, run, summary, run.marks);
            view.charts.push(chart);
            by.addEventListener("change", () => { chart.by = by.value; chart.build(); });
            save.addEventListener("click", () => chart.download());
            if (run.marks.length > 0) {
                section.append(el("h3", "", "Phases"));
                phaseTable(section, run, summary);
            }
            section.append(el("h3", "", "Processes"));
            processTable(section, summary, data.figures);
        }
        if (report.baseline) comparison(runsBox, report.baseline);
    }

    document.addEventListener("DOMContentLoaded", () => {
        render();
        view.readyMs = performance.now();
        // Colours follow the system's setting, also when it changes.
        matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
            for (const chart of view.charts) chart.build();
        });
        let pending = null;
        addEventListener("resize", () => {
            clearTimeout(pending);
            pending = setTimeout(() => view.charts.forEach((c) => c.resize()), 100);
        });
    });
})();
