// The database password read from a file (MySQLPwdFile), as systemd's
// LoadCredential= hands it over.
#pragma once

#include <string>

namespace vireod {

// Reads the password in `path`: a relative path names a file in
// $CREDENTIALS_DIRECTORY (`credentials_directory`, empty when unset). One
// trailing line end (LF, CR LF or CR) is dropped; nothing else is changed.
// Returns false with the reason in *error (which never holds the password)
// when the path is relative without a credentials directory, or the file
// cannot be read as ReadFileText reads files. When it is read and `warning`
// is given, *warning says who else may read it (every user; its group,
// unless root owns the file), and is empty when nobody may.
bool ReadPasswordFile(const std::string& path, const std::string& credentials_directory,
                      std::string* password, std::string* error, std::string* warning = nullptr);

}  // namespace vireod
