// What the HTML view is made of, built into the program (cmake/Embed.cmake
// generates the definitions from web/ and the chart library's package).
#pragma once

#include <string_view>

namespace vemro::web {

std::string_view pageTemplate();  // web/page.html, with @NAME@ where the rest goes
std::string_view pageStyle();     // web/page.css
std::string_view pageScript();    // web/page.js
std::string_view uplotStyle();
std::string_view uplotScript();
std::string_view uplotLicense();

}  // namespace vemro::web
