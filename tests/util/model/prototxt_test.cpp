/*
 * Checks the prototxt text parser and the tree it returns, including typed getters, dotted paths
 * and ONNX tensor data held in text. The tests parse short texts, then either query the tree or
 * compare the exact error message. Whole trees are compared through a textual dump, so different
 * spellings of one network can be tested for equality. Parse errors and unreadable streams raise
 * different exception types with different codes.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model/iptree.h"
#include "util/model/proto_text_reader.h"

using tovra::Util::ProtoTextReader;
using tovra::Util::Exceptions::TovraBroken;
using tovra::Util::Exceptions::TovraErrorFileAPI;
using tovra::Util::PTree::IPTree;

namespace {

std::unique_ptr<IPTree> parse(const std::string& text) {
    return ProtoTextReader::readPrototxt(std::make_shared<std::istringstream>(text));
}

// Returns a marker when nothing is thrown, so a text accepted by mistake shows up as a message
// mismatch. Exceptions of other types pass through and fail the test.
std::string brokenMessage(const std::string& text) {
    try {
        parse(text);
    } catch (const TovraBroken& e) {
        EXPECT_EQ(e.errorCode(), -4);
        return e.what();
    }
    return "(accepted)";
}

// A canonical text of a whole tree: keys, texts and nesting.
void dump(const IPTree& node, std::string& out) {
    // keys() lists a key once for each child that has it, while foreach already visits them all,
    // so repeats are skipped. This relies on equal keys being adjacent. The dump keeps the order
    // of children under one key but not the order between different keys.
    std::string last;
    for (const auto& key : node.keys()) {
        if (key == last) {
            continue;
        }
        last = key;
        node.foreach(key, [&](const IPTree& child) {
            out += key + "=" + child.getString("", "") + "{";
            dump(child, out);
            out += "}";
        });
    }
}

std::string dumpText(const std::string& text) {
    std::string out;
    dump(*parse(text), out);
    return out;
}

}  // namespace

TEST(Prototxt, EquivalentSpellingsGiveTheSameTree) {
    const std::string plain = "name: \"net\"\nlayer {\n  name: \"conv1\"\n  type: \"Convolution\"\n"
                              "  convolution_param {\n    num_output: 8\n  }\n}\n";
    // These cover comments with CRLF line ends, the removal of optional spaces together with a
    // colon before a brace, and values without quotes.
    const std::vector<std::string> spellings = {
        "name: \"net\" # a comment\r\nlayer {\r\n  name: \"conv1\"\r\n  type: \"Convolution\"\r\n"
        "  convolution_param {\r\n    num_output: 8\r\n  }\r\n}\r\n",
        "name:\"net\"\nlayer{name:\"conv1\" type:\"Convolution\" convolution_param:{num_output:8}}",
        "name: net\nlayer: {\n name: conv1\n type: Convolution\n convolution_param { num_output: 8 }\n}",
    };
    const std::string expected = dumpText(plain);
    // Without this, a parser that returned empty trees for all the texts would pass.
    EXPECT_NE(expected.find("name=conv1"), std::string::npos);
    for (const auto& s : spellings) {
        EXPECT_EQ(dumpText(s), expected) << s;
    }
}

TEST(Prototxt, LeavesKeepTextAndOrder) {
    // After a colon a closing brace is an ordinary value, not the end of a block. The octal
    // escapes 101 and 102 are the letters A and B.
    auto tree = parse("input_dim: 1\ninput_dim: 3\ninput_dim: 224\ninput_dim: 224\n"
                      "q: \"a b # : { }\"\nempty: \"\"\nbrace: }\noct: \"\\101\\102C\"\nesc: \"\\t\\\"\"\n");
    EXPECT_EQ(tree->count("input_dim"), 4);
    EXPECT_EQ(tree->getInts("input_dim"), (std::vector<int>{1, 3, 224, 224}));
    EXPECT_EQ(tree->getString("q", "x"), "a b # : { }");
    // The default "x" tells a present but empty value from a missing key.
    EXPECT_EQ(tree->getString("empty", "x"), "");
    EXPECT_EQ(tree->getString("brace", "x"), "}");
    EXPECT_EQ(tree->getString("oct", "x"), "ABC");
    EXPECT_EQ(tree->getString("esc", "x"), "\t\"");
    EXPECT_EQ(tree->keys().count("input_dim"), 4u);
}

TEST(Prototxt, QuotedBraceOpensABlock) {
    // A quoted brace in the place of a value still opens the block, even with no colon before it.
    auto tree = parse("layer \"{\" name: x }");
    EXPECT_EQ(tree->getChild("layer").getString("name", ""), "x");
}

TEST(Prototxt, DottedKeysArePaths) {
    auto tree = parse("a { b: 1 }\na.c: 2\n");
    EXPECT_EQ(tree->getChild("a.b").getString("", ""), "1");
    EXPECT_EQ(tree->getInt("a.c", 0), 2);
    // count looks at the direct children by their literal key and does not follow the dot, whereas
    // getChild does.
    EXPECT_EQ(tree->count("a.b"), 0);
    // Two calls must give the same object, so a reference kept from the first still refers to what
    // later calls return.
    EXPECT_EQ(&tree->getChild("a"), &tree->getChild("a"));
    EXPECT_THROW(tree->getChild("missing"), boost::property_tree::ptree_bad_path);
}

TEST(Prototxt, MalformedTextIsRefusedWithItsLine) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The named word is not always the one to look at: "a :: 1" names the value, and a text that
    // ends inside blocks names the innermost open block with the line where it began. The bad
    // escape is reported without a line.
    const std::vector<Case> cases = {
        {"a: 1\nb: 2\nkey value\n", "Prototxt has unexpected format:key\nat line3"},
        {"name \"\"\n", "Prototxt has unexpected format:name\nat line1"},
        {"a: 1\nlonely", "Prototxt has unexpected format:lonely\nat line2"},
        {"a:", "Prototxt has unexpected format:a\nat line1"},
        {"a :: 1", "Prototxt has unexpected format:1\nat line1"},
        {"a: 1\n}\n", "Prototxt has unexpected format:}\nat line2"},
        {"layer {\n  name: x\n  inner {\n    y: 1\n", "Prototxt has unexpected format:inner\nat line3"},
        {"a.: 1", "Prototxt has unexpected format:a.\nat line1"},
        {"\" \": 1", "Prototxt has unexpected format: \nat line1"},
        {"s: \"bad \\q\"", "unexpected escape sequence:q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brokenMessage(c.text), c.message) << c.text;
    }
}

TEST(Prototxt, NestingIsBounded) {
    // Puts each opening brace on a line of its own, so the number of a block equals its line.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += "b {\n";
        }
        text += "leaf: 1\n";
        for (int i = 0; i < depth; ++i) {
            text += "}\n";
        }
        return text;
    };
    auto tree = parse(nested(100));
    // Starts with one "b" and adds 99 more, one for each of the 100 blocks.
    std::string path = "b";
    for (int i = 1; i < 100; ++i) {
        path += ".b";
    }
    EXPECT_EQ(tree->getInt(path + ".leaf", 0), 1);
    EXPECT_EQ(brokenMessage(nested(101)), "Prototxt has unexpected format:b\nat line101");
    // A dotted block key nests its block under the path.
    auto dotted = parse("a.b { c: 1 }\na { d: 2 }\n");
    EXPECT_EQ(dotted->getInt("a.b.c", 0), 1);
    // The dotted block made its own "a", and the plain block after it adds a second one instead of
    // merging.
    EXPECT_EQ(dotted->count("a"), 2);
}

TEST(Prototxt, RefusesEmptyAndUnreadableStreams) {
    try {
        parse("");
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "The empty file was passed.");
    }
    auto bad = std::make_shared<std::istringstream>("a: 1");
    // The text is valid, so the error can come only from the stream state. It has its own type and
    // code -2, apart from the -4 of broken content.
    bad->setstate(std::ios::badbit);
    try {
        ProtoTextReader::readPrototxt(bad);
        FAIL();
    } catch (const TovraErrorFileAPI& e) {
        EXPECT_EQ(e.errorCode(), -2);
        EXPECT_STREQ(e.what(), "Cannot read file");
    }
}

TEST(Prototxt, StreamIsRewoundAfterReading) {
    auto stream = std::make_shared<std::istringstream>("a: 1\n");
    ProtoTextReader::readPrototxt(stream);
    // tellg gives -1 on a failed stream, so 0 shows both that the position went back and that
    // reading to the end left no failure behind.
    EXPECT_EQ(stream->tellg(), 0);
}

TEST(BoostPTreeAdapter, ScalarGettersConvertOrFallBack) {
    auto tree = parse("f: 3.0\nq: \" 2 \"\nbig: 5000000000\nt: false\ny: yes\nneg: -7\n");
    // "3.0" is not a whole integer text, so the default comes back instead of a rounded 3. Blanks
    // around a number, as in q, do no harm.
    EXPECT_EQ(tree->getInt("f", 9), 9);
    EXPECT_FLOAT_EQ(tree->getFloat("f", 0), 3.0f);
    EXPECT_EQ(tree->getInt("q", 9), 2);
    EXPECT_EQ(tree->getInt("big", 9), 9);
    EXPECT_EQ(tree->getInt64("big", 9), 5000000000LL);
    EXPECT_EQ(tree->getUInt64("big", 9), 5000000000ULL);
    // The list getters clamp to the range of the type, while the scalar getInt above gives its
    // default for the same text.
    EXPECT_EQ(tree->getInts("big"), std::vector<int>{2147483647});
    EXPECT_EQ(tree->getUInts("big"), std::vector<unsigned>{4294967295u});
    EXPECT_EQ(tree->getInts("neg"), std::vector<int>{-7});
    // Only true/false (and 1/0) convert; yes gives the default, whichever it is.
    EXPECT_FALSE(tree->getBool("t", true));
    EXPECT_TRUE(tree->getBool("y", true));
    EXPECT_FALSE(tree->getBool("y", false));
    EXPECT_TRUE(tree->getBool("missing", true));
    EXPECT_FALSE(tree->getBool("missing", false));
    EXPECT_EQ(tree->getInt("missing", 4), 4);
    EXPECT_EQ(tree->getString("missing", "d"), "d");
    EXPECT_TRUE(tree->getFloats("missing").empty());
    // Text that is no number makes the list getter throw, where a scalar getter falls back to its
    // default.
    EXPECT_THROW(tree->getInts("y"), boost::property_tree::ptree_bad_data);
}

TEST(IPTree, ValidateSubtreeAndHas) {
    auto tree = parse("layer { name: a bottom: b type: c }\n");
    const IPTree& layer = tree->getChild("layer");
    try {
        // The list names the allowed keys; "bottom" is missing from it and is the one reported. An
        // empty list therefore refuses any child.
        layer.validate({"name", "type"});
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "An unsupported keyword is present in the subtree: bottom");
    }
    EXPECT_NO_THROW(layer.validate({"name", "type", "bottom"}));
    EXPECT_THROW(layer.validate({}), TovraBroken);
    int calls = 0;
    // A missing key is skipped without a call, so the counter ends at 1.
    tree->subtree("nothing", [&](const IPTree&) { ++calls; });
    tree->subtree("layer", [&](const IPTree&) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(tree->has("nothing"));
    EXPECT_TRUE(tree->has("layer"));
}

TEST(IPTree, TensorDataFromTextTree) {
    // Octal escapes carry the raw bytes.
    auto tree = parse(
        "t { data_type: 7 raw_data: \"\\005\\000\\000\\000\\000\\000\\000\\000\\001\\002\\003\\004\" dims: 1 }\n"
        "h { data_type: 10 raw_data: \"\\000\\074\" float16_data: 7 }\n"
        "f { data_type: 1 float_data: 1.5 float_data: -2 }\n"
        "u { data_type: 12 uint64_data: 4000000000 }\n"
        "e { data_type: 6 }\n"
        "s { data_type: 8 }\n"
        "n { dims: 2 }\n");
    // The twelve raw bytes hold one whole int64, 5 with its lowest byte first. The four left over
    // yield no further value.
    EXPECT_EQ(tree->getOnnxTensorData<float>("t"), std::vector<float>{5.0f});
    EXPECT_EQ(tree->getOnnxTensorDims("t"), std::vector<int64_t>{1});
    // The bytes 00 3C form the half-precision pattern 3C00, which is 1.0. The raw bytes win over
    // the float16_data entry beside them.
    EXPECT_EQ(tree->getOnnxTensorData<float>("h"), std::vector<float>{1.0f});
    EXPECT_EQ(tree->getOnnxTensorData<float>("f"), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(tree->getOnnxTensorData<float>("u"), std::vector<float>{4000000000.0f});
    // A supported type with no data gives an empty result, not an error.
    EXPECT_TRUE(tree->getOnnxTensorData<float>("e").empty());
    // "s" holds strings, which cannot become floats. "n" has no data_type at all, which counts as
    // 0 and is refused the same way.
    for (const char* key : {"s", "n"}) {
        try {
            tree->getOnnxTensorData<float>(key);
            FAIL();
        } catch (const TovraBroken& e) {
            EXPECT_STREQ(e.what(), key[0] == 's' ? "Unsupported data_type(8) found." : "Unsupported data_type(0) found.");
        }
    }
    // The same values must come back when the tensor node itself is the starting point instead of
    // its parent.
    EXPECT_EQ(tree->getChild("f").getOnnxTensorData<float>(""), (std::vector<float>{1.5f, -2.0f}));
}
