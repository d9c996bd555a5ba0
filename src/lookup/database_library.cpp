/*
 * Ties the client library's global state to one object's lifetime.
 */
#include "lookup/database_library.h"

#include <mysql.h>

namespace vireod {

DatabaseLibrary::DatabaseLibrary() { mysql_library_init(0, nullptr, nullptr); }

// Connections must be closed first.
DatabaseLibrary::~DatabaseLibrary() { mysql_library_end(); }

}  // namespace vireod
