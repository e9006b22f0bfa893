// Text files as lines, in the manner of the dialog's memos: read with the
// encoding their byte-order mark names (none: the ANSI code page), written
// with CR LF after every line in the encoding they were read in.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

enum class TextEncoding { ansi, utf8, utf16le, utf16be };

struct TextLines {
    std::vector<std::string> lines; // UTF-8
    TextEncoding encoding = TextEncoding::ansi;
};

// The file's full text as lines: CR LF, LF and a lone CR each end a line.
// Throws std::runtime_error "Cannot open file "<name>". <reason>".
TextLines LoadLinesFromFile(const std::string& file_name);

// The same text into each named file, written whole: none is replaced until
// all are written. The files may hold a private key, so a new one is its
// owner's alone and one that exists loses every bit for others. Throws
// std::runtime_error "Cannot create file "<name>". <reason>" or "Cannot write file ...".
void SaveLinesToFiles(const std::vector<std::string>& file_names, const std::vector<std::string>& lines,
    TextEncoding encoding = TextEncoding::ansi);

// Every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);
