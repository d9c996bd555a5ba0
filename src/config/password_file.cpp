#include "config/password_file.h"

#include "config/file_text.h"

namespace vireod {

bool ReadPasswordFile(const std::string& path, const std::string& credentials_directory,
                      std::string* password, std::string* error) {
  std::string full = path;
  if (!path.empty() && path[0] != '/') {
    // Relative to the working directory it would name another file after
    // -b changed to "/": only the credentials directory gives it a meaning.
    if (credentials_directory.empty()) {
      *error = "'" + path + "' is relative and $CREDENTIALS_DIRECTORY is not set";
      return false;
    }
    full = credentials_directory + "/" + path;
  }
  std::string text;
  std::string reason;
  if (!ReadFileText(full, kMaxCredentialFileSize, &text, &reason)) {
    *error = "cannot read " + full + ": " + reason;
    return false;
  }
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n') || text.ends_with('\r')) {
    text.pop_back();
  }
  *password = std::move(text);
  return true;
}

}  // namespace vireod
