// Free text routines of the engine's parsers, exports and the flat
// interface: wildcard and mask matching, comma lists, padding, trimming,
// searching and replacing, HTML entities, fixed buffers and word-prefixed
// strings, and file-name pieces. Positions are 1-based as in the engine's
// texts. Pure functions; the wildcard matchers keep the last pattern taken
// apart in each thread. Safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CvxCollation.h"
#include "platform/text/ShortString.h"

// --- wildcards ---

// Matches StrLen characters of Str against PatternLen characters of Pattern:
// Many stands for any run (a non-final Many needs a character left, so "a**"
// does not match "a"), One for one character, Escape (0: none) makes the next
// character literal. Literal runs compare by the collation (Options, Locale).
bool MatchesPattern(const char16_t* Str, const char16_t* Pattern, int32_t StrLen, char16_t Escape, char16_t Many,
                    char16_t One, TStrCmpOptions Options, uint32_t Locale, int32_t PatternLen);
bool MatchesPatternAnsi(const char* Str, const char* Pattern, int32_t StrLen, char Escape, char Many, char One,
                        TStrCmpOptions Options, uint32_t Locale, int32_t PatternLen);
// MatchesMaskEx, case-insensitive, without escape, with '*' and '?'. An empty
// mask matches every string.
bool MatchesMask(std::u16string_view Str, std::u16string_view Mask);
bool MatchesMaskEx(std::u16string_view Str, std::u16string_view Mask, bool CaseSensitive, char16_t Escape,
                   char16_t Many, char16_t One);

// --- lists ---

// The next item from Pos (1-based): leading blanks skipped; with an Encloser
// (not 0) that opens the item, the item runs to its closer ')' ']' '}' or the
// encloser itself, separators inside it do not count, and the closer is cut;
// trailing blanks cut. Pos moves past the separator. False when no item is left.
bool ExtractListItem(std::u16string_view Text, char16_t Separator, char16_t Encloser, std::u16string& Item,
                     int& Pos);
// The next item of a list whose items may nest brackets and quotes (Openers):
// 1 item found, 0 no more items, -1 unbalanced (at most 10 open levels).
int ExtractNestedListItem(std::u16string_view Text, char16_t Separator, std::u16string_view Openers,
                          std::u16string& Item, int& Pos);
// Appends every item of ExtractListItem to List.
void SplitList(std::u16string_view Text, char16_t Separator, char16_t Encloser, std::vector<std::u16string>& List);
// The items in order, Separator (not 0) between them, each in Quote (not 0).
std::u16string JoinList(const std::vector<std::u16string>& List, char16_t Separator, char16_t Quote);
// A comma list item that may hold ( [ { ' " nests; "{expr}" loses its braces.
bool ExtractFieldListItem(std::u16string_view Text, int& Pos, std::u16string& Item);
// An index field "[-][$]name[:size]" or "{expression}": Descending for the
// '-', Size from ":size" (0 when no number).
bool ExtractIndexFieldItem(std::u16string_view Text, int& Pos, std::u16string& Item, int& Size, bool& Descending);

// --- padding, trimming, searching ---

// Cut or pad S to Width printable characters (codes above 31; control
// characters do not count and are kept), padding on the right (left).
void PadShortStrRight(ShortString& S, int Width, char Fill);
void PadShortStrLeft(ShortString& S, int Width, char Fill);
// Cuts S to Width or puts Fill characters in front (none when Fill is 0).
void PadAnsiStrLeft(std::string& S, int Width, char Fill);
// S extended to Count characters by repeating Pattern; S when Pattern is empty.
std::u16string PadRightPattern(std::u16string_view S, std::u16string_view Pattern, int Count);
// Without the characters <= ' ' at both ends, at the end.
std::string TrimAnsi(std::string_view S);
std::string TrimRightAnsi(std::string_view S);
void TrimLeftChar(std::u16string& S, char16_t Ch);
void TrimRightChar(std::u16string& S, char16_t Ch);
// Replaces every Old, left to right, without searching the inserted text.
void ReplaceSubStr(std::u16string& S, std::u16string_view Old, std::u16string_view New);
void ReplaceChar(std::u16string& S, char16_t Old, char16_t New);
// The same in a zero-terminated buffer.
void ReplaceCharBuf(char16_t* Buf, char16_t Old, char16_t New);
// Position of Ch at or after From; 0 if none (PosCharOrEndAnsi: Length + 1).
int PosCharAnsi(char Ch, std::string_view S, int From);
int PosChar(char16_t Ch, std::u16string_view S, int From);
int PosCharOrEndAnsi(char Ch, std::string_view S, int From);
// Position of Sub at or after From; 0 if none or Sub is empty.
int PosEx(std::u16string_view Sub, std::u16string_view S, int From);
int PosExAnsi(std::string_view Sub, std::string_view S, int From);
// Occurrences of Sub, overlapping ones included.
int CountSubStr(std::u16string_view Sub, std::u16string_view S);
int LastPosOfChar(char16_t Ch, std::u16string_view S);
// The position of a 1-based line and column (CR, LF and CR LF end lines; a
// column may be the line's end); -1 when the line or the column does not exist.
int LineColToPos(std::u16string_view S, int Line, int Col);
// Count characters of a buffer from the 1-based Index.
std::u16string CopyChars(const char16_t* Src, int Index, int Count);
std::string CopyCharsAnsi(const char* Src, int Index, int Count);
// For dBase field names: Ä ä as AE, Ö ö as OE, Ü ü as UE, ß as SS, '-' removed.
void UmlautsToAscii(std::u16string& S);
// Between Min and Max random letters 'a'..'z'.
std::string RandomName(int Min, int Max);
std::u16string RandomNameW(int Min, int Max);

// --- HTML ---

// "&name;" for the characters with an entity name, "&#code;" for the other
// characters from 128 on, the character itself below 128.
ShortString HtmlEncodeChar(uint8_t Ch);
std::u16string HtmlEncodeWideChar(char16_t Ch);
// Encodes every character of S that Keep does not hold.
void HtmlEncode(std::u16string& S, std::u16string_view Keep);

// --- buffers and word-prefixed strings ---
// Buffers are zero-terminated and hold MaxLen characters plus the terminator;
// the ANSI forms take the low byte of each character. A word-prefixed string
// is a uint16 count followed by that many UTF-16 characters, at any alignment.

int WideBufLength(const char16_t* Src);
char16_t* WideBufCopy(char16_t* Dest, const char16_t* Src);
char16_t* WideBufCopyMax(char16_t* Dest, const char16_t* Src, int MaxLen);
char16_t* StrToWideBuf(char16_t* Dest, std::u16string_view S);
char16_t* StrToWideBufMax(char16_t* Dest, std::u16string_view S, int MaxLen);
// At most MaxLen (at most 255) characters, up to a zero character.
void WideBufToShortStr(ShortString& Dest, const char16_t* Src, int MaxLen);
void StrToShortStr(ShortString& Dest, std::u16string_view S, int MaxLen);
// At most MaxLen characters up to a zero character, then a zero byte.
void WideBufToAnsiBuf(char* Dest, const char16_t* Src, int MaxLen);
void StrLToAnsiBuf(char* Dest, std::u16string_view S, int MaxLen);
char* StrToAnsiBuf(char* Dest, std::u16string_view S);
std::u16string WPWideStringToStr(const void* P);
// Count = min(Length(S), MaxLen, 65535), then the characters.
void* StrToWPWideString(void* Dest, std::u16string_view S, int MaxLen);
// min(count, MaxLen) characters, then a zero character.
void WPWideStringToBuf(char16_t* Dest, const void* P, int MaxLen);
void CopyWPWideString(void* Dest, const void* P);
void CopyWPWideStringMax(void* Dest, const void* P, int MaxLen);
int WPWideStringLength(const void* P);

// --- file names ---
// Paths may use "\" or "/"; built paths use "/".

// The path names an existing file, not a directory.
bool IsExistingFile(std::u16string_view Path);
// Dir with its final delimiter; Ext from the file name's last '.'; Base the rest.
void SplitFileName(std::u16string_view Path, std::u16string& Dir, std::u16string& Base, std::u16string& Ext);
std::u16string ExtractFileBaseName(std::u16string_view Path);
// Dir (with a final delimiter unless empty) + the base name of FileName + Ext.
std::u16string BuildFilePath(std::u16string_view Dir, std::u16string_view FileName, std::u16string_view Ext);
