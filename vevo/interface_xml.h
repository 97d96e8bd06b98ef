// Introspection XML of the two interfaces, compiled in from the .xml files
// beside this header so the executable needs no data files at run time.
#pragma once

namespace vevo {

extern const char kServiceXml[];  // com.velk.SIPCall.xml
extern const char kControlXml[];  // com.velk.SIPCall.Control.xml

}  // namespace vevo
