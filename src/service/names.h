// Where the call service lives on the system bus.
#ifndef SIPCALL_SERVICE_NAMES_H
#define SIPCALL_SERVICE_NAMES_H

namespace sipcall::service {

inline constexpr char kBusName[] = "com.velk.SIPCall";
inline constexpr char kObjectPath[] = "/com/velk/SIPCall";
inline constexpr char kInterface[] = "com.velk.SIPCall";

} // namespace sipcall::service

#endif // SIPCALL_SERVICE_NAMES_H
