/*
 * Writes samples and job summaries as CSV lines to a stream that the caller keeps. Both writers
 * print their header when constructed, then turn a sample into rows on add(), building each row in
 * mText before it goes out. Header and rows walk the same FIGURES table, which is what keeps
 * values under their column names. mPhase carries over from one sample to the next until mark()
 * replaces it, so a mark has to arrive before the samples it covers. writeJobCsv() keeps no state
 * and makes one pass over the profiles.
 */
#include "Csv.h"

#include <algorithm>

#include "Numbers.h"
#include "Saturating.h"

namespace vemro {

void appendCsvField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        // A quote inside the field gets a second one in front: 5" disk becomes "5"" disk".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The first format's figures stand before `thread`, the others after it:
// columns are only ever added at the end.
CsvWriter::CsvWriter(std::ostream& out) : mOut(out) {
    std::string header = "time_s,pid,name";
    // CsvWriter::add() repeats this walk, classic figures first and then the rest. Change both
    // together, or values slide under the wrong names.
    for (bool classic : {true, false}) {
        for (const FigureRow& figure : FIGURES)
            if (figure.classic == classic) header.append(",").append(figure.column);
        if (classic) header += ",thread";
    }
    mOut << header << ",command_line,phase\n";
}

void CsvWriter::add(const ProfileSample& sample) {
    for (const ProfileRecord& record : sample.records) {
        mText.clear();
        appendSeconds(mText, sample.timeUs);
        mText += ',' + std::to_string(record.pid) + ',';
        appendCsvField(mText, record.name);
        // An absent figure is an empty field.
        for (bool classic : {true, false}) {
            for (const FigureRow& figure : FIGURES) {
                if (figure.classic != classic) continue;
                // The comma comes before the check, so a missing figure still takes up its column.
                mText += ',';
                if (record.figures.has(figure.figure)) mText += std::to_string(record.figures[figure.figure]);
            }
            if (classic) mText += record.thread ? ",1" : ",0";
        }
        // A process's command line stands once, in the sample that first lists it.
        mText += ',';
        // Thread rows leave the field empty, as do rows of processes that are not new in this
        // sample.
        if (!record.thread)
            for (const ProcessInfo& process : sample.newProcesses)
                if (process.pid == record.pid) {
                    appendCsvField(mText, process.commandLine);
                    break;
                }
        mText += ',';
        appendCsvField(mText, mPhase);
        mText += '\n';
        mOut << mText;
    }
}

NameCsvWriter::NameCsvWriter(std::ostream& out) : mOut(out) {
    std::string header = "time_s,name,processes,threads";
    for (const FigureRow& figure : FIGURES) header.append(",").append(figure.column);
    mOut << header << ",phase\n";
}

// Works in two passes: the records are first folded into one total per name, then the totals are
// written. A row cannot go out earlier, because a later record may still add to its name.
void NameCsvWriter::add(const ProfileSample& sample) {
    mTotals.clear();
    mIndex.clear();
    const std::vector<ProfileRecord>& records = sample.records;
    mTotalOf.assign(records.size(), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        const ProfileRecord& record = records[i];
        if (record.thread) {
            // The thread counts towards its process's name, found through mTotalOf. That entry is
            // filled in once the process's own record has been handled, hence the test for an
            // earlier index.
            if (record.process < i) ++mTotals[mTotalOf[record.process]].threads;
            continue;
        }
        // The size of mTotals is the index the next push_back gets, so a new name must be pushed
        // at once. A known name keeps its old index.
        auto [entry, added] = mIndex.try_emplace(record.name, mTotals.size());
        if (added) mTotals.push_back({record.name, 0, 0, Figures()});
        mTotalOf[i] = entry->second;
        Total& total = mTotals[entry->second];
        ++total.processes;
        // Without a count, the process itself stands for one thread and its thread records add
        // theirs: three such records give 4.
        total.threads += record.threads.value_or(1);  // a profile without thread records gives the count
        if (record.unreadable) continue;  // its figures are not its memory
        // A negative starting total is raised to 0 before the first figure is added. A figure that
        // no readable process of the name has is left untouched, and its field stays empty.
        for (const FigureRow& figure : FIGURES)
            if (record.figures.has(figure.figure))
                total.figures[figure.figure] = addSaturated(std::max(total.figures[figure.figure], 0L),
                                                            record.figures[figure.figure]);
    }
    for (const Total& total : mTotals) {
        mText.clear();
        appendSeconds(mText, sample.timeUs);
        mText += ',';
        appendCsvField(mText, total.name);
        mText += ',' + std::to_string(total.processes) + ',' + std::to_string(total.threads);
        for (const FigureRow& figure : FIGURES) {
            mText += ',';
            if (total.figures.has(figure.figure)) mText += std::to_string(total.figures[figure.figure]);
        }
        mText += ',';
        appendCsvField(mText, mPhase);
        mText += '\n';
        mOut << mText;
    }
}

void writeJobCsv(std::ostream& out, const std::vector<Summary>& profiles, const JobSummary& job) {
    out << "file,host,rank,start_unix_s,samples,peak_pss_kb,peak_pss_s,pss_at_job_peak_kb\n";
    std::string text;
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Summary& profile = profiles[i];
        text.clear();
        for (const std::string* field : {&profile.file, &profile.host, &profile.rank}) {
            appendCsvField(text, *field);
            text += ',';
        }
        if (profile.startEpochUs) appendSeconds(text, static_cast<long>(*profile.startEpochUs));
        text += ',' + std::to_string(profile.samples) + ',';
        if (profile.samples > 0) {
            text += std::to_string(profile.peak(Figure::Pss).kb) + ',';
            appendSeconds(text, profile.peak(Figure::Pss).timeUs);
        } else {
            // Stands for the empty peak size; the comma after the branch then ends the empty peak
            // time, so the column count holds.
            text += ',';
        }
        text += ',';
        // heldKb is read by the profile's position, so it must be in the same order as `profiles`.
        if (job.peak && profile.startEpochUs && profile.samples > 0) text += std::to_string(job.peak->heldKb[i]);
        out << text << '\n';
    }
}

}  // namespace vemro
