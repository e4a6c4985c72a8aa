// The document writer's name escaping on any bytes: the record stays on one
// line, a strict XML reader accepts it, and the text that the reader gets
// back is written the same way again.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Text.h"

namespace {

void quiet(void*, const char*, ...) {}

[[noreturn]] void reject(const std::string& document, const char* why) {
    std::fprintf(stderr, "%s:\n%s\n", why, document.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialized = [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, quiet);
        return true;
    }();
    (void)initialized;

    std::string escaped;
    vemro::appendXmlText(escaped, {reinterpret_cast<const char*>(data), size});
    const std::string document = "<?xml version=\"1.0\"?>\n<process>" + escaped + "</process>\n";
    if (escaped.find_first_of("\n\r") != std::string::npos) reject(document, "the record spans lines");

    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "name.xml", nullptr,
                                  XML_PARSE_NONET);
    if (!doc) reject(document, "not well-formed");
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc));
    std::string again;
    vemro::appendXmlText(again, reinterpret_cast<const char*>(content));
    xmlFree(content);
    xmlFreeDoc(doc);
    if (again != escaped) reject(document, "the text read back is written differently");
    return 0;
}
