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

// A new file is created readable by its owner alone (it may hold a private
// key); an existing file keeps its mode. Throws std::runtime_error
// "Cannot create file "<name>". <reason>" or "Cannot write file ...".
void SaveLinesToFile(const std::string& file_name, const std::vector<std::string>& lines,
    TextEncoding encoding = TextEncoding::ansi);

// Splits text into lines as LoadLinesFromFile does; a last line break adds no empty line.
std::vector<std::string> SplitLines(const std::string& text);
// Every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);
