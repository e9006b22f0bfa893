// Text files as lines, in the manner of the dialog's memos: read with the
// encoding their byte-order mark names (none: the ANSI code page), written
// in the ANSI code page with CR LF after every line and no byte-order mark.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

enum class TextEncoding { ansi, utf8, utf16le, utf16be };

struct TextLines {
    std::vector<std::string> lines; // UTF-8
    TextEncoding encoding = TextEncoding::ansi;
};

// Anything but a regular file (a folder, a pipe, a device) is refused
// without waiting on it.
class ENotRegularFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file's full text as lines: CR LF, LF and a lone CR each end a line.
// Throws std::runtime_error "Cannot open file "<name>". <reason>", and
// ENotRegularFile "Cannot open file "<name>". It is not a regular file".
TextLines LoadLinesFromFile(const std::string& file_name);

// The same text into each named file, written whole: none is replaced until
// all are written. The files may hold a private key, so a new one is its
// owner's alone and one that exists loses every bit for others. Throws
// std::runtime_error "Cannot create file "<name>". <reason>" or "Cannot write file ...".
void SaveLinesToFiles(const std::vector<std::string>& file_names, const std::vector<std::string>& lines);

// Every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);
