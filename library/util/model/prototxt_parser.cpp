/*
 * Turns prototxt text into a property tree in two steps: tokenize cuts the whole stream into
 * tokens with their line numbers, then readTree consumes them as keys, values and braces. Open
 * blocks sit on two stacks, one with the trees being filled and one with the keys they will be
 * stored under. A closing brace moves the finished tree into its parent. The caller's tree is
 * replaced only at the very end, so malformed input throws and leaves it as it was.
 */
#include "util/model/prototxt_parser.h"

#include <boost/algorithm/string/trim.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <utility>

#include "util/exceptions.h"

namespace tovra {
namespace Util {
namespace PTree {

namespace {

using boost::property_tree::ptree;

struct Token {
    std::string text;
    uint32_t line;
};

char escapedCharacter(char ch, bool& known) {
    known = true;
    switch (ch) {
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: known = false; return 0;
    }
}

// Carriage return is left out because tokenize treats one outside quotes as the end of the line.
bool isClassicSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f'; }

std::list<Token> tokenize(std::istream& stream) {
    std::list<Token> tokens;
    std::string buffer;
    uint32_t count = 0;  // characters appended since the last token
    uint32_t lineNumber = 0;
    auto emit = [&]() {
        tokens.push_back(Token{std::move(buffer), lineNumber});
        // A moved-from string has unspecified contents, so it is cleared before the next token is
        // collected.
        buffer.clear();
        count = 0;
    };
    std::string line;
    while (std::getline(stream, line, '\n')) {
        ++lineNumber;
        // The count and the quote and escape states start afresh on each line, so a quoted string
        // does not continue onto the next one.
        count = 0;
        bool quoted = false;
        bool escape = false;
        bool octal = false;
        uint32_t octalValue = 0;
        uint32_t octalDigits = 0;
        for (char ch : line) {
            if (!quoted) {
                // Leaves only the character loop; a token standing right before the mark is still
                // emitted below, so abc#x gives abc.
                if (ch == '\r' || ch == '#') {
                    break;
                }
                if (isClassicSpace(ch)) {
                    if (count > 0) {
                        emit();
                    }
                } else if (ch == '"') {
                    // Opening a quote does not end the current token: ab"cd" becomes the single
                    // token abcd.
                    quoted = true;
                } else if (ch == ':' || ch == '{' || ch == '}') {
                    // Punctuation also ends the token before it, so name:"x" gives name, a colon
                    // and x without needing spaces.
                    if (count > 0) {
                        emit();
                    }
                    buffer.push_back(ch);
                    emit();
                } else {
                    buffer.push_back(ch);
                    ++count;
                }
                continue;
            }
            if (!escape && ch == '\\') {
                escape = true;
            } else if (escape) {
                // Octal digits are caught before the named escapes. For \101 the value goes 1, 8,
                // 65, which is the letter A.
                if (ch >= '0' && ch <= '7') {
                    octal = true;
                    octalValue = static_cast<uint32_t>(ch - '0');
                    octalDigits = 1;
                } else {
                    bool known;
                    const char c = escapedCharacter(ch, known);
                    if (!known) {
                        throw Exceptions::TovraBroken((std::string("unexpected escape sequence:") + ch).c_str());
                    }
                    buffer.push_back(c);
                    ++count;
                }
                escape = false;
            } else if (octal) {
                // Always the two characters after the first digit.
                octalValue = octalValue * 8 + static_cast<uint32_t>(static_cast<unsigned char>(ch) - 48);
                if (++octalDigits == 3) {
                    // Three octal digits can exceed a byte; \777 is 511 and is stored as 255.
                    buffer.push_back(static_cast<char>(octalValue & 0xFF));
                    octal = false;
                    octalValue = 0;
                    octalDigits = 0;
                }
            } else if (ch == '"') {
                // Emitted whatever the count, so that "" yields an empty token and an empty value
                // is kept.
                emit();
                quoted = false;
            } else {
                buffer.push_back(ch);
                ++count;
            }
        }
        if (count > 0) {
            emit();
        }
    }
    return tokens;
}

// Applied to keys only; values keep their tabs and line breaks. Such characters can reach a key
// through quoted text.
std::string withoutLineBreaks(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch != '\t' && ch != '\n' && ch != '\r') {
            out.push_back(ch);
        }
    }
    return out;
}

[[noreturn]] void formatError(const std::string& key, uint32_t line) {
    throw Exceptions::TovraBroken(("Prototxt has unexpected format:" + key + "\nat line" + std::to_string(line)).c_str());
}

// Trees are moved by swapping: the property tree copies on insertion, and a
// copy per closed block would cost time in the square of the nesting.
void addChild(ptree& parent, const std::string& key, ptree& child) {
    // Walks the dotted path, reusing or creating each inner node, but appends the last component
    // as a new node. Two blocks named a.b therefore share a and remain two separate b children.
    // The swap leaves child empty.
    ptree* node = &parent;
    std::size_t start = 0;
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
        const std::string part = key.substr(start, dot - start);
        auto found = node->find(part);
        node = found == node->not_found() ? &node->push_back(ptree::value_type(part, ptree()))->second
                                          : &found->second;
        start = dot + 1;
    }
    node->push_back(ptree::value_type(key.substr(start), ptree()))->second.swap(child);
}

// Deeper blocks than any network description has; the tree is torn down
// recursively, so its depth must stay bounded.
constexpr std::size_t kMaxBlockDepth = 100;

// key is the trimmed path the block is stored under; rawKey and line serve the error message.
struct OpenBlock {
    std::string key;
    std::string rawKey;
    uint32_t line;
};

}  // namespace

void readTree(std::istream& stream, ptree& out) {
    const std::list<Token> tokens = tokenize(stream);
    // The first tree is the root, so trees holds one more entry than blocks at the top of the
    // loop.
    std::deque<ptree> trees(1);
    std::deque<OpenBlock> blocks;
    for (auto it = tokens.begin(); it != tokens.end();) {
        const std::string k = withoutLineBreaks(it->text);
        const uint32_t line = it->line;
        ++it;
        if (k.empty()) {
            continue;
        }
        if (k == "}") {
            if (blocks.empty()) {
                formatError(k, line);  // nothing open to close
            }
            // The finished tree is taken off the stack before addChild runs, so that trees.back()
            // is then its parent.
            ptree done;
            done.swap(trees.back());
            trees.pop_back();
            addChild(trees.back(), blocks.back().key, done);
            blocks.pop_back();
            continue;
        }
        const std::string key = boost::algorithm::trim_copy(k);
        // Keys are paths: every component must have a name.
        if (key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos ||
            it == tokens.end()) {
            formatError(k, line);
        }
        const std::string& next = it->text;
        ++it;
        bool open = false;
        // Accepted forms are key: value, key: { and key {. A longer token that begins with a colon
        // can only come from quoted text and is refused.
        if (!next.empty() && next[0] == ':') {
            if (next != ":" || it == tokens.end()) {
                formatError(k, line);
            }
            const std::string& value = it->text;
            ++it;
            if (value == "{") {
                open = true;
            } else {
                // add appends even when the key exists, so repeated fields such as dim: 1 and dim:
                // 3 both stay, in order; put would overwrite the first.
                trees.back().add(ptree::path_type(key, '.'), value);
            }
        } else if (next == "{") {
            open = true;
        } else {
            formatError(k, line);
        }
        if (open) {
            // Tested before the push, so 100 blocks may be open at once and the next one is
            // refused.
            if (blocks.size() == kMaxBlockDepth) {
                formatError(k, line);
            }
            trees.emplace_back();
            blocks.push_back(OpenBlock{key, k, line});
        }
    }
    // With several blocks left open, the innermost is reported, at the line of its key.
    if (!blocks.empty()) {
        formatError(blocks.back().rawKey, blocks.back().line);  // a block never closed
    }
    out.swap(trees.front());
}

}  // namespace PTree
}  // namespace Util
}  // namespace tovra
