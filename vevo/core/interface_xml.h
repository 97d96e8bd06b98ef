// Introspection XML of the two interfaces, compiled in from the .xml files
// in vevo/ so the executables need no data files at run time.
#pragma once

namespace vevo {

extern const char kServiceXml[];  // com.velk.SIPCall.xml
extern const char kControlXml[];  // com.velk.SIPCall.Control.xml, the stand-in's only

}  // namespace vevo
