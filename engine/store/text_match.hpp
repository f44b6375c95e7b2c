#pragma once
// Text matching shared by indexing and search: the folded form that absorbs common recognition
// confusions, word-by-word verification of full-text hits, and near matching within a small edit
// distance. "Character" here always means a Unicode code point.

#include <string>
#include <string_view>
#include <vector>

namespace tavrine {

// Lower-cases the text, then maps 0->o, 1 and |->l, 5->s, 8->b and finally "rn"->m, so that
// texts differing only by these confusions compare equal. Stored with every item and applied to
// queries alike.
std::string fold(std::string_view text);

// Whether the character separates words: white space, ASCII punctuation and the punctuation and
// symbol blocks of Latin-1, Devanagari, general punctuation, CJK and full-width forms.
bool is_separator(char32_t c);

// The text split at Unicode white space, empty pieces dropped: views into `text`.
std::vector<std::string_view> white_space_pieces(std::string_view text);

// The words a person means by a query: the query lower-cased and split at Unicode white space and
// at brackets and quotation marks, each piece without the separators at its ends (punctuation
// typed with a word, such as "valve," or "valve*", is no part of it), pieces left empty dropped.
// Punctuation inside a word ("e-mail", "v2.1") stays.
std::vector<std::string> query_words(std::string_view query);

// Whether the text lower-cased holds any of the words (lower-cased already) as a substring. ASCII
// text is searched where it lies, letter case aside, without a copy; other text is lower-cased
// into `buffer` first.
bool holds_any(const std::vector<std::string>& words, std::string_view text, std::string& buffer);

// The places in a stored regions column where a region's text may hold one of the words as
// `holds_any` finds it, ascending, for `read_marked_regions`: every place an ASCII word occurs,
// letter case aside, and the first byte of every run beyond ASCII (such text is lower-cased in
// full, and only such text can hold a word beyond ASCII). Places outside any text do no harm: their
// regions are read and then refused.
void word_marks(const std::vector<std::string>& words, std::string_view column, std::vector<size_t>& marks);

// Every word occurs in the text as a word: equal to one of its tokens, or for a last word of 4 or
// more characters the beginning of one; words holding a separator or a character of a script
// written without spaces need only occur as a substring. `words` are expected lower-cased.
bool word_match(const std::vector<std::string>& words, std::string_view text);

// Every word of the query (`query_words`) occurs in the text literally, or as a piece whose folded
// form equals the word's and which lies within edit distance 1 (words under 8 characters) or 2 of
// it. Words under 4 characters must occur literally.
bool near_match(std::string_view query, std::string_view text);

}  // namespace tavrine
