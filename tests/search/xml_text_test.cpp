// An XML document's text as a reader sees it, whether it arrives whole or
// a byte at a time, and the search of it: only what the document's own
// bytes do not show as they stand (a word split between runs, a reference)
// is found there.
#include "search/xml_text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "search/decoded_scan.h"
#include "search/multi_match.h"

namespace {

std::string text_of_xml(const std::string& xml, std::size_t piece, std::string* flags = nullptr) {
  xml_text_state state;
  std::string text, kept_flags;
  for (std::size_t at = 0; at < xml.size(); at += piece)
    xml_text_piece(&state, reinterpret_cast<const unsigned char*>(xml.data()) + at,
                   std::min(piece, xml.size() - at), &text, &kept_flags);
  if (flags != nullptr) *flags = kept_flags;
  return text;
}

TEST(xml_text, markup_out_references_decoded_words_kept_apart) {
  const struct {
    const char* xml;
    const char* text;
  } cases[] = {
      {"<w:r><w:t>The qua</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>rtz</w:t></w:r>", "The quartz"},
      {"&lt;a&gt; &amp; &quot;x&quot; &apos;", "<a> & \"x\" '"},
      {"caf&#233; caf&#xE9;", "caf\xc3\xa9 caf\xc3\xa9"},
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
      {"&#xD800; &nbsp; & alone &#;", "&#xD800; &nbsp; & alone &#;"},
      {"<w:p>one</w:p><w:p>two</w:p>", " one  two "},
      {"<text:p>a<text:tab/>b<text:line-break/>c</text:p>", " a b c "},
      // Attribute values are markup: a word split between runs that carry
      // them (as editors' runs nearly all do) reads whole.
      {"<dc:creator w:name=\"Ann Smith\">x</dc:creator>", "x"},
      {"<?xml version=\"1.0\"?><!-- a comment --><a>b</a>", "b"},
      {"<w:r w:rsidR=\"00A1B2C3\"><w:t>qua</w:t></w:r><w:proofErr w:type=\"spellStart\"/>"
       "<w:r w:rsidRPr='00D4'><w:rPr><w:lang w:val=\"en-GB\"/></w:rPr>"
       "<w:t xml:space=\"preserve\">rtz </w:t></w:r>",
       "quartz "},
      {"<text:p text:style-name=\"P1\">qua<text:span text:style-name=\"T1\">rtz</text:span>"
       "</text:p>",
       " quartz "},
      {"<a v=\"x>y&amp;\" w='\"'>b</a>", "b"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}})
      EXPECT_EQ(text_of_xml(c.xml, piece), c.text) << c.xml << " in pieces of " << piece;
  }
}

// Long runs of text, tags and values are taken many bytes at a time: the
// same text and flags as a byte at a time, wherever their ends fall.
TEST(xml_text, long_runs_give_what_single_bytes_give) {
  std::mt19937 rng(3);
  const char* parts[] = {"<w:t>", "</w:t>", "<w:p>", "&amp;", "&#233;", "&bogus;", "<a v=\"",
                         "\">", "x", "quartz meadow ", "'", "\"", ">", "&"};
  std::string xml;
  while (xml.size() < 20000) {
    xml += parts[rng() % std::size(parts)];
    xml += std::string(rng() % 40, static_cast<char>('a' + rng() % 26));
  }
  std::string one_flags;
  const std::string one = text_of_xml(xml, 1, &one_flags);
  for (std::size_t piece : {std::size_t{7}, std::size_t{16}, std::size_t{33}, std::size_t{4096},
                            xml.size()}) {
    std::string flags;
    EXPECT_EQ(text_of_xml(xml, piece, &flags), one) << "pieces of " << piece;
    EXPECT_EQ(flags, one_flags) << "pieces of " << piece;
  }
}

// A keyword in the text: counted where markup or a reference lies within
// it, and not where the document's bytes hold it as they stand (the search
// of those bytes finds it there).
TEST(xml_text, the_text_search_finds_only_what_the_bytes_do_not_show) {
  const std::string word = "quartz";
  const literal_pattern literal{reinterpret_cast<const unsigned char*>(word.data()), word.size(), 0};
  matcher finder{};
  std::string error;
  ASSERT_TRUE(make_literal_set_matcher(&literal, 1, &finder, &error)) << error;
  decoded_scan* scan = new_decoded_scan(finder, 100, &error);
  ASSERT_NE(scan, nullptr) << error;
  const struct {
    const char* xml;
    std::uint64_t text_only;
  } cases[] = {
      {"<t>quartz</t>", 0},
      {"<t>qua</t><t>rtz</t>", 1},
      {"<t>qu&#97;rtz</t>", 1},
      {"<t>quartz</t><t>qua<b/>rtz and quartz</t>", 1},
      {"<p>x</p><t>quartz</t>", 0},  // a tag just before it: the bytes hold it
      {"<r a=\"1\"><t>qua</t></r><r a=\"2\"><t>rtz</t></r>", 1},
      {"<t v=\"quartz\">x</t>", 0},  // a value: the bytes hold it
  };
  for (const auto& c : cases) {
    std::string flags;
    const std::string text = text_of_xml(c.xml, 5, &flags);
    begin_decoded_data(scan);
    ASSERT_TRUE(scan_text_piece(scan, reinterpret_cast<const unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(flags.data()), text.size(),
                                &error));
    end_decoded_data(scan);
    EXPECT_EQ(decoded_count(scan, 0), c.text_only) << c.xml;
  }
  free_decoded_scan(scan);
  free_matcher(&finder);
}

TEST(xml_text, members_are_told_xml_by_name_or_declaration) {
  const unsigned char declaration[] = "<?xml version";
  const unsigned char other[] = "PK not xml";
  EXPECT_TRUE(looks_like_xml("word/document.xml", other, 10));
  EXPECT_TRUE(looks_like_xml("_rels/.rels", other, 10));
  EXPECT_TRUE(looks_like_xml("", declaration, 13));
  EXPECT_FALSE(looks_like_xml("word/media/image1.png", other, 10));
  EXPECT_FALSE(looks_like_xml("", declaration, 3));
}

}  // namespace
