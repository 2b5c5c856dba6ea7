// Settings of the content library. The program sets them once at start-up,
// before any task runs, and they are read-only afterwards (tests may set
// them), so they need no lock. Every operation reads them at each use.
#pragma once

#include <string>

namespace corveldesk::config {

inline std::string CONTENT_DIR;    // root of the year folders; empty finds no posts
inline std::string RECYCLE_DIR;    // recycle bin root; empty means the working folder
inline int RECYCLE_DAYS = 30;      // days a recycled post stays before it expires
inline std::string RSS_API_BASE;   // scheme, host and port of the backend API, no trailing slash
inline std::string RSS_API_TOKEN;  // token for that API; empty sends none

}  // namespace corveldesk::config
