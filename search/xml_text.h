// The text of an XML document as a reader sees it, taken from the document
// a piece at a time: markup taken out, attribute values with it (so that
// a word an editor split between two runs, "<w:t>qua</w:t></w:r><w:r
// w:rsidR="00A1"><w:t>rtz</w:t>", reads whole; the values are searched
// where they stand, with the document's bytes), the predefined entities
// and character references decoded to UTF-8, and a space where a
// paragraph, line break or tab element stands.  Each byte of text comes with a flag saying
// whether it follows the byte before it in the document directly, so that
// a search can tell what only the text shows from what the document's own
// bytes show as well.
#ifndef PLATTERHUNT_SEARCH_XML_TEXT_H_
#define PLATTERHUNT_SEARCH_XML_TEXT_H_

#include <cstddef>
#include <string>

// A text byte's flags: markup came between it and the text byte before it
// (kTextBreak), or it is not the document's own byte at all but made here,
// by a reference or as a space for an element (kTextMade).  A stretch of
// text with neither inside it (a break before its first byte aside) is the
// document's own bytes as they stand.
constexpr unsigned char kTextBreak = 1;
constexpr unsigned char kTextMade = 2;

struct xml_text_state {
  enum class where { text, tag, quoted, reference } at = where::text;
  char quote = 0;         // in a quoted attribute value: its quote mark
  std::string name;       // the tag's name so far (for paragraph breaks)
  bool name_done = false;
  std::string reference;  // "&...;" so far, without the '&'
  bool break_pending = false;
};

// Appends the text of the next `length` bytes of the document to `text`,
// and a flag for each text byte to `flags`.
void xml_text_piece(xml_text_state* state, const unsigned char* bytes, std::size_t length,
                    std::string* text, std::string* flags);

// Whether a member of this name (or these first decoded bytes) is XML.
bool looks_like_xml(const std::string& name, const unsigned char* first, std::size_t length);

#endif  // PLATTERHUNT_SEARCH_XML_TEXT_H_
