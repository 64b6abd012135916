// The registry's text file: the format a person knows from exported .reg files, written in
// UTF-8 so that an ordinary text editor can change it. UTF-16LE files (with their byte order
// mark) are read as well.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "registry_store.h"

namespace winapi::reg {

// Keeps the key tree's lookup rules and turns the tree into registry text and back. Reading
// decodes the bytes into lines; a section line then selects the current key and the value lines
// after it fill that key, until the end or the first damaged line. Writing walks the keys below
// each root and picks for each value a form that parseData accepts. The roots must be in the tree
// before parsing, since a section may add keys below a root but not a root itself. String data is
// wchar_t text in memory and UTF-16LE in hex form.
const Root kRoots[5] = {
    {HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT"},     {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},   {HKEY_USERS, L"HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, L"HKEY_CURRENT_CONFIG"},
};

// The map is indexed by upper-cased names, so the search ignores case while Key::name keeps the
// spelling. The method is const but returns a writable key, which the tree still owns.
Key* Key::subkey(const std::wstring& keyName) const
{
    auto it = subkeys.find(upper(keyName));
    return it == subkeys.end() ? nullptr : it->second.get();
}

Key& Key::addSubkey(const std::wstring& keyName)
{
    // Indexing creates an empty slot for a new name. An existing key is returned as it is, with
    // its first spelling and its content, so a section that appears twice in a file adds to one
    // key.
    auto& slot = subkeys[upper(keyName)];
    if (!slot) {
        slot = std::make_unique<Key>();
        slot->name = keyName;
    }
    return *slot;
}

// The pointer leads into the map and lasts as long as the entry does.
const Value* Key::value(const std::wstring& valueName) const
{
    auto it = values.find(upper(valueName));
    return it == values.end() ? nullptr : &it->second;
}

// Replaces the type and data of a value whose name differs at most in case: setting "FOO" after
// "Foo" leaves one entry, still spelled "Foo".
void Key::setValue(Value v)
{
    auto it = values.find(upper(v.name));
    if (it != values.end())
        v.name = it->second.name;  // the first spelling stays
    std::wstring index = upper(v.name);
    values[index] = std::move(v);
}

// Decides which data is converted between wchar_t and UTF-16LE. fileBytes and dataFromFileBytes
// both rely on it, so writing and reading treat a type alike.
bool isStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK || type == REG_MULTI_SZ;
}

// Zeros are kept, terminators included; bytes at the end that do not fill a whole wchar_t are left
// out.
std::wstring wideFromData(const std::vector<BYTE>& data)
{
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty())
        std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    return text;
}

// Adds no terminator; callers that need one put it into the text first.
std::vector<BYTE> dataFromWide(const std::wstring& text)
{
    std::vector<BYTE> data(text.size() * sizeof(wchar_t));
    if (!data.empty())
        std::memcpy(data.data(), text.data(), data.size());
    return data;
}

namespace {

// Written as the first line by formatRegistryFile and demanded as the first meaningful line by
// parseRegistryFile, so both must use this one constant.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";
// Hex data is wrapped before this column, as exported files are.
constexpr size_t kHexLineWidth = 76;

// ---- text encodings ----

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-16 code units as this build's wide text; lone surrogates are kept as they are.
std::wstring fromUtf16(const std::vector<char16_t>& units)
{
    std::wstring text;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // With a 4-byte wchar_t a surrogate pair becomes one character; with a 2-byte one the
        // units are copied as they stand.
        if constexpr (sizeof(wchar_t) == 4) {
            if (isHighSurrogate(c) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
                // For the pair D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
                // extra step of i then skips the second unit.
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            }
        }
        text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

std::vector<char16_t> toUtf16(const std::wstring& text)
{
    std::vector<char16_t> units;
    for (wchar_t w : text) {
        char32_t c = static_cast<char32_t>(w);
        // Values above 0x10FFFF have no UTF-16 form and become the replacement character.
        if (c > 0x10FFFF) {
            units.push_back(0xFFFD);
        } else if (c >= 0x10000) {
            // The reverse of fromUtf16: 0x1F600 leaves 0xF600, whose upper part 0x3D gives D83D
            // and whose low ten bits 0x200 give DE00.
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            // A lone surrogate passes through unchanged, matching fromUtf16.
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return units;
}

// The file keeps string data as UTF-16LE bytes, whatever the size of wchar_t here.
std::vector<BYTE> fileBytes(const Value& value)
{
    if (!isStringType(value.type))
        return value.data;
    std::vector<BYTE> bytes;
    for (char16_t unit : toUtf16(wideFromData(value.data))) {
        // Low byte first, so "A" is written as 41 00.
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    return bytes;
}

std::vector<BYTE> dataFromFileBytes(DWORD type, const std::vector<BYTE>& bytes)
{
    if (!isStringType(type))
        return bytes;
    std::vector<char16_t> units;
    // Takes two bytes at a time, low byte first; a single byte left at the end is not used.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return dataFromWide(fromUtf16(units));
}

// What the parser reports about the first damaged line.
struct Damage {
    // Counted from 1, as a text editor shows it.
    size_t line = 0;
    std::string what;
};

void splitLines(const std::wstring& text, std::vector<std::wstring>& lines)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L'\n', pos);
        if (end == std::wstring::npos)
            end = text.size();
        // Text ending in a newline gives no extra empty line, because the loop stops once pos
        // reaches the end.
        std::wstring line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
}

// The file's lines as text. A file that is not valid UTF-8 (or UTF-16LE after its byte order
// mark) is damaged: decoding it with replacement characters would lose a person's text.
bool decodeLines(const std::string& bytes, std::vector<std::wstring>& lines, Damage& damage)
{
    // The casts matter where char is signed: there the byte 0xFF would compare as -1 and the mark
    // would go unnoticed.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::vector<char16_t> units;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        splitLines(fromUtf16(units), lines);
        if (bytes.size() % 2 != 0) {
            damage = Damage{std::max<size_t>(lines.size(), 1), "the UTF-16 text ends in half a character"};
            return false;
        }
        return true;
    }
    // A UTF-8 byte order mark is optional and skipped. Searching backwards from position 0 tests
    // only the start of the file.
    const size_t start = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    size_t pos = start;
    while (pos < bytes.size()) {
        // Splitting before decoding cuts no character apart, since a newline byte never occurs
        // inside a multi-byte UTF-8 sequence. It also gives the number of the line that fails.
        size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string line = bytes.substr(pos, end - pos);
        std::wstring text = fromUtf8(line);
        // The decoder replaces what is not UTF-8: only valid text encodes back to the same bytes.
        if (toUtf8(text) != line) {
            damage = Damage{lines.size() + 1, "the line is not valid UTF-8"};
            return false;
        }
        // The carriage return goes only after the comparison above, which needs the line complete.
        if (!text.empty() && text.back() == L'\r')
            text.pop_back();
        lines.push_back(std::move(text));
        pos = end + 1;
    }
    return true;
}

// ---- reading ----

std::wstring trim(const std::wstring& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && iswspace(static_cast<wint_t>(text[begin])))
        ++begin;
    while (end > begin && iswspace(static_cast<wint_t>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

int hexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// The digit limit keeps the result in range: 8 digits fill a DWORD and 2 fill a byte. "1f" goes
// from 1 to (1 << 4) | 15 = 31. On a bad digit, number may already hold part of the value, so
// callers use it only on success.
bool parseHexNumber(const std::wstring& text, size_t maxDigits, DWORD& number)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    number = 0;
    for (wchar_t c : text) {
        int digit = hexDigit(c);
        if (digit < 0)
            return false;
        number = (number << 4) | static_cast<DWORD>(digit);
    }
    return true;
}

// A quoted string from position pos (at the opening quote), with \\ and \" escapes;
// pos ends after the closing quote.
bool parseQuoted(const std::wstring& line, size_t& pos, std::wstring& text)
{
    if (pos >= line.size() || line[pos] != L'"')
        return false;
    text.clear();
    for (++pos; pos < line.size(); ++pos) {
        wchar_t c = line[pos];
        if (c == L'"') {
            // Steps past the closing quote, so the caller can check what follows it.
            ++pos;
            return true;
        }
        if (c == L'\\') {
            // A backslash may stand only before another backslash or a quote; any other pair, or a
            // backslash at the end of the line, makes the string unreadable.
            if (pos + 1 >= line.size() || (line[pos + 1] != L'\\' && line[pos + 1] != L'"'))
                return false;
            c = line[++pos];
        }
        text.push_back(c);
    }
    // The line ended before a closing quote.
    return false;
}

bool parseHexBytes(const std::wstring& text, std::vector<BYTE>& bytes)
{
    bytes.clear();
    std::wstring list = trim(text);
    // An empty list is valid and means a value with no data.
    if (list.empty())
        return true;
    size_t pos = 0;
    // The bound includes list.size(), so a trailing comma gives an empty last piece that
    // parseHexNumber refuses: "01," fails while "01,02" gives two bytes.
    while (pos <= list.size()) {
        size_t comma = list.find(L',', pos);
        if (comma == std::wstring::npos)
            comma = list.size();
        DWORD byte = 0;
        if (!parseHexNumber(trim(list.substr(pos, comma - pos)), 2, byte))
            return false;
        bytes.push_back(static_cast<BYTE>(byte));
        pos = comma + 1;
    }
    return true;
}

// The data after "=": a quoted string, dword:, hex: or hex(type):.
bool parseData(const std::wstring& text, Value& value)
{
    if (startsWith(text, L"\"")) {
        size_t pos = 0;
        std::wstring content;
        // Only white space may follow the closing quote.
        if (!parseQuoted(text, pos, content) || !trim(text.substr(pos)).empty())
            return false;
        value.type = REG_SZ;
        // The quoted form leaves out the terminating zero, so it is put back here; fitsQuoted
        // sends strings without one to the hex form.
        value.data = dataFromWide(content + L'\0');
        return true;
    }
    if (startsWith(text, L"dword:")) {
        DWORD number = 0;
        if (!parseHexNumber(trim(text.substr(6)), 8, number))
            return false;
        value.type = REG_DWORD;
        // The number is stored in this machine's byte order, the same way appendValue copies it
        // out.
        value.data.assign(reinterpret_cast<const BYTE*>(&number), reinterpret_cast<const BYTE*>(&number) + 4);
        return true;
    }
    if (!startsWith(text, L"hex"))
        return false;
    size_t colon = text.find(L':');
    if (colon == std::wstring::npos)
        return false;
    std::wstring kind = text.substr(0, colon);
    DWORD type = REG_BINARY;
    if (kind != L"hex") {
        // The shortest valid form is "hex(" with one digit and ")", which is 6 characters. Taking
        // 5 away from the size leaves the digits: "hex(7)" gives "7", the type REG_MULTI_SZ.
        if (kind.size() < 6 || kind.compare(0, 4, L"hex(") != 0 || kind.back() != L')' ||
            !parseHexNumber(kind.substr(4, kind.size() - 5), 8, type))
            return false;
    }
    std::vector<BYTE> bytes;
    if (!parseHexBytes(text.substr(colon + 1), bytes))
        return false;
    value.type = type;
    value.data = dataFromFileBytes(type, bytes);
    return true;
}

// A [section] line: the key's path from its root; the key is created in the tree. The path is
// checked whole before any key is added, so a hostile depth never reaches the tree.
Key* parseSection(const std::wstring& line, Key& tree, std::string& problem)
{
    // The length test guarantees a character between the brackets, so line[1] can be read and
    // parts[0] exists below. The "[-path]" form, which deletes a key in .reg files, is refused.
    if (line.size() < 3 || line.back() != L']' || line[1] == L'-') {
        problem = "the section line is not [path]";
        return nullptr;
    }
    const std::wstring path = line.substr(1, line.size() - 2);
    std::vector<std::wstring> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find(L'\\', pos);
        if (slash == std::wstring::npos)
            slash = path.size();
        // Unlike appendSubKey, a doubled or trailing backslash is an error here, not passed over.
        if (slash == pos) {
            problem = "the key path has an empty name";
            return nullptr;
        }
        if (slash - pos > kMaxKeyNameLength) {
            problem = "a key name is longer than 255 characters";
            return nullptr;
        }
        // parts also holds the root, so the test before each push allows kMaxKeyDepth names below
        // it, in step with checkNewPath.
        if (parts.size() > kMaxKeyDepth) {
            problem = "the key is more than 512 levels deep";
            return nullptr;
        }
        parts.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    Key* key = tree.subkey(parts[0]);  // the roots exist already
    if (!key) {
        problem = "the key path does not start at a root key";
        return nullptr;
    }
    // Missing keys on the way are created as well, so a file need not list a parent before its
    // child.
    for (size_t i = 1; i < parts.size(); ++i)
        key = &key->addSubkey(parts[i]);
    return key;
}

// A value line; hex data may continue over the following lines, each ending in a backslash.
bool parseValueLine(const std::vector<std::wstring>& lines, size_t& index, Key& key, std::string& problem)
{
    // The general message is set first; a more exact one replaces it where there is one. The
    // caller reads it only on failure.
    problem = "the value line cannot be read";
    std::wstring line = trim(lines[index]);
    Value value;
    size_t pos = 0;
    // The caller has already seen a quote or @ at the start, so the trimmed line is not empty.
    // With @ the name stays empty, which is the default value.
    if (line[0] == L'@') {
        pos = 1;
    } else if (!parseQuoted(line, pos, value.name)) {
        return false;
    }
    if (value.name.size() > kMaxValueNameLength) {
        problem = "a value name is longer than 16383 characters";
        return false;
    }
    while (pos < line.size() && iswspace(static_cast<wint_t>(line[pos])))
        ++pos;
    if (pos >= line.size() || line[pos] != L'=')
        return false;
    std::wstring data = trim(line.substr(pos + 1));
    if (startsWith(data, L"hex")) {
        // index is the caller's loop counter, so moving it here keeps the joined lines from being
        // read as lines of their own. A backslash on the last line of the file stays in the data
        // and makes parseHexBytes fail.
        while (!data.empty() && data.back() == L'\\' && index + 1 < lines.size()) {
            data.pop_back();
            // Trimming removes the indent: "hex:01,\" followed by "  02" becomes "hex:01,02".
            data += trim(lines[++index]);
        }
    }
    if (!parseData(data, value))
        return false;
    // Reached only when the whole line was understood, so a damaged value never enters the key. A
    // repeated name replaces the earlier data.
    key.setValue(std::move(value));
    return true;
}

// ---- writing ----

std::string escaped(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        // Escapes exactly the two characters that parseQuoted accepts after a backslash.
        if (c == L'\\' || c == L'"')
            out.push_back(L'\\');
        out.push_back(c);
    }
    return toUtf8(out);
}

// A REG_SZ is written as quoted text when it reads back identically: one terminating zero,
// nothing that would break the line, nothing UTF-8 cannot carry.
bool fitsQuoted(const Value& value)
{
    // Data that ends in part of a character would lose those bytes in the quoted form, and empty
    // data has no last character to look at.
    if (value.type != REG_SZ || value.data.size() % sizeof(wchar_t) != 0 || value.data.empty())
        return false;
    std::wstring text = wideFromData(value.data);
    if (text.back() != L'\0')
        return false;
    // Takes off one zero only. A second zero, or one inside the text, is below 0x20 and sends the
    // value to the hex form.
    text.pop_back();
    for (wchar_t c : text)
        if (static_cast<char32_t>(c) < 0x20)
            return false;
    return fromUtf8(toUtf8(text)) == text;
}

void appendHex(std::string& out, const std::vector<BYTE>& bytes, size_t lineStart)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
        // No comma follows the last byte, since the parser would take it for an empty entry.
        if (i + 1 == bytes.size())
            break;
        out.push_back(',');
        if (out.size() - lineStart > kHexLineWidth) {
            out += "\\\n  ";
            // The line is counted from its two-space indent, which is already in the output.
            lineStart = out.size() - 2;
        }
    }
}

void appendValue(std::string& out, const Value& value)
{
    // Taken before the name is written, because the name and the type prefix count towards the
    // width of the first hex line.
    size_t lineStart = out.size();
    out += value.name.empty() ? "@" : "\"" + escaped(value.name) + "\"";
    out += "=";
    if (fitsQuoted(value)) {
        std::wstring text = wideFromData(value.data);
        text.pop_back();
        // "dword:" always reads back as four bytes, so a REG_DWORD of another size is written as
        // hex with its type number. The value 26 is written as dword:0000001a.
        out += "\"" + escaped(text) + "\"";
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        std::memcpy(&number, value.data.data(), 4);
        char buffer[16];
        snprintf(buffer, sizeof buffer, "dword:%08x", number);
        out += buffer;
    } else {
        if (value.type == REG_BINARY) {
            out += "hex:";
        } else {
            // Types without a form of their own land here, and so do strings that fitsQuoted
            // refused; a REG_SZ of that kind is written as hex(1):.
            char buffer[24];
            snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
            out += buffer;
        }
        appendHex(out, fileBytes(value), lineStart);
    }
    out += "\n";
}

void appendSection(std::string& out, const Key& key, const std::wstring& path)
{
    out += "\n[" + toUtf8(path) + "]\n";
    // The map is ordered by upper-cased name, so the order of the output does not depend on the
    // order in which values were set.
    for (const auto& entry : key.values)
        appendValue(out, entry.second);
}

// Every key below a root in depth-first order, with an explicit stack: the depth is limited,
// but the writer should not depend on it.
void appendTree(std::string& out, const Key& root)
{
    // A root is written only when it holds values itself.
    if (!root.values.empty())
        appendSection(out, root, root.name);
    // One level of the walk: the keys still to visit at that level, and the length of their
    // parent's path.
    struct Frame {
        std::map<std::wstring, std::unique_ptr<Key>>::const_iterator next, end;
        size_t pathLength;
    };
    std::wstring path = root.name;
    std::vector<Frame> stack{{root.subkeys.begin(), root.subkeys.end(), path.size()}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.end) {
            stack.pop_back();
            continue;
        }
        // The iterator moves on before push_back below, which may reallocate the stack and leave
        // frame dangling; frame must not be used after that.
        const Key& key = *(frame.next++)->second;
        // Cuts the shared path back to the parent. After HKEY_USERS\A\B, the next key C below the
        // root cuts it to 10 characters and gives HKEY_USERS\C.
        path.resize(frame.pathLength);
        path += L"\\" + key.name;
        // Written even for a key without values, or an empty key would be gone after the next
        // read.
        appendSection(out, key, path);
        stack.push_back({key.subkeys.begin(), key.subkeys.end(), path.size()});
    }
}

}  // namespace

// Control characters, line breaks among them, would break up the line a name stands on; surrogates
// and codes above 0x10FFFF have no valid UTF-8 form. The registry calls ask this before they store
// a new name.
bool nameFitsFile(const std::wstring& name)
{
    for (wchar_t c : name) {
        const auto code = static_cast<char32_t>(c);
        if (code < 0x20 || isHighSurrogate(code) || isLowSurrogate(code) || code > 0x10FFFF)
            return false;
    }
    return true;
}

// Supplies the five roots that parseSection and findKey look up but do not create.
ParsedFile emptyRegistry()
{
    ParsedFile parsed;
    for (const Root& root : kRoots)
        parsed.tree.addSubkey(root.name);
    return parsed;
}

ParsedFile parseRegistryFile(const std::string& bytes)
{
    ParsedFile parsed = emptyRegistry();
    // Moves the result out with the keys and values read before the damaged line still in its
    // tree, so callers must look at clean before relying on it. parsed must not be used after
    // this.
    auto damaged = [&](size_t line, std::string what) {
        parsed.clean = false;
        parsed.damagedLine = line;
        parsed.damage = std::move(what);
        return std::move(parsed);
    };

    std::vector<std::wstring> lines;
    Damage damage;
    if (!decodeLines(bytes, lines, damage))
        return damaged(damage.line, damage.what);
    bool headerSeen = false;
    Key* current = nullptr;
    std::string problem;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Fixed before parseValueLine can move i, so damage in a value that runs over several
        // lines is reported at its first line.
        const size_t lineNumber = i + 1;
        std::wstring line = trim(lines[i]);
        // Blank lines and ; comments may stand even before the header. Comments are not kept in
        // the tree, so formatRegistryFile does not write them again.
        if (line.empty() || line[0] == L';')
            continue;
        if (!headerSeen) {
            if (line != fromUtf8(kHeader))
                return damaged(lineNumber, std::string("the file does not start with \"") + kHeader + "\"");
            headerSeen = true;
        } else if (line[0] == L'[') {
            current = parseSection(line, parsed.tree, problem);
            if (!current)
                return damaged(lineNumber, problem);
        } else if (line[0] == L'"' || line[0] == L'@') {
            // Values need a section before them, since there is no default key to put them in.
            if (!current)
                return damaged(lineNumber, "a value line stands before any [section]");
            if (!parseValueLine(lines, i, *current, problem))
                return damaged(lineNumber, problem);
        } else {
            return damaged(lineNumber, "the line is neither a [section] nor a value");
        }
    }
    // Reached for an empty file or one with only blank lines and comments; the line number is at
    // least 1.
    if (!headerSeen)
        return damaged(std::max<size_t>(lines.size(), 1),
                       std::string("the file does not start with \"") + kHeader + "\"");
    return parsed;
}

// Roots come in the order of their upper-cased names, not in that of kRoots. A tree whose roots
// hold nothing gives the header line alone.
std::string formatRegistryFile(const Key& tree)
{
    std::string out = std::string(kHeader) + "\n";
    for (const auto& entry : tree.subkeys)
        appendTree(out, *entry.second);
    return out;
}

}  // namespace winapi::reg
