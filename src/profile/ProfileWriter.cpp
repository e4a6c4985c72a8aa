#include "ProfileWriter.h"

#include <charconv>

#include "Text.h"

namespace vemro {
namespace {

template <typename Number>
void appendNumber(std::string& out, Number value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

void appendProfileStart(std::string& out, pid_t mainPid) {
    out += "<?xml version=\"1.0\"?>\n<profile main=\"";
    appendNumber(out, mainPid);
    out += "\">\n";
}

void appendSample(std::string& out, const ProfileSample& sample) {
    out += "<memprof time=\"";
    appendNumber(out, sample.timeUs);
    out += "\">\n";
    for (const ProfileRecord& record : sample.records) {
        out += "<process pid=\"";
        appendNumber(out, record.pid);
        for (const FigureRow& row : FIGURES) {
            if (!row.classic) continue;
            out += "\" ";
            out += row.attribute;
            out += "=\"";
            appendNumber(out, record.figures[row.figure]);
        }
        out += "\">";
        appendXmlText(out, record.name);
        out += "</process>\n";
    }
    out += "</memprof>\n";
}

}  // namespace vemro
