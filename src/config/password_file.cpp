#include "config/password_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "config/file_text.h"

namespace vireod {
namespace {

// Who besides its owner may read the file, or empty. A group may read a
// file root owns: that is how the service's group is given a secret
// (root:vireod 0640) without the service being able to change it.
std::string Exposure(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if ((st.st_mode & S_IROTH) != 0) return path + " may be read by any user (mode " + mode + ")";
  if ((st.st_mode & S_IRGRP) != 0 && st.st_uid != 0)
    return path + " may be read by its group (mode " + mode + ") and root does not own it";
  return {};
}

}  // namespace

bool ReadPasswordFile(const std::string& path, const std::string& credentials_directory,
                      std::string* password, std::string* error, std::string* warning) {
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
  if (warning != nullptr) *warning = Exposure(full);
  return true;
}

}  // namespace vireod
