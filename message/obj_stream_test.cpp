// Object streams: byte layouts of references, frames, strings and base parts; reading of every stream
// version; a round trip of a registered object graph; and hostile bytes, which must fail the stream
// without a crash, a huge allocation or a leak.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "message/mess_fields.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "message/objstream_testing.h"

namespace {

using objstream::testing::TLeaf;
using objstream::testing::TNode;

// It is left out of the registry on purpose, so the lookup by dynamic type finds no entry for it.
class TUnregistered : public TStreamableBase {};

// Builds expected or hostile bytes.
class TBytes {
  public:
    TBytes& U8(std::uint8_t v) {
        B.push_back(v);
        return *this;
    }
    // Low byte first, and U32 builds on it with the low half first: 300 is 0x012C and gives 2C 01
    // 00 00.
    TBytes& U16(std::uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
    TBytes& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
    TBytes& Raw(const std::string& s) {
        B.insert(B.end(), s.begin(), s.end());
        return *this;
    }
    TBytes& Str(const std::string& s) { return U32(static_cast<std::uint32_t>(s.size())).Raw(s); }
    // The byte length of streams up to version 0x0100. Keep texts under 255 characters: the cast
    // cuts larger sizes, and 0xFF stands for a null string.
    TBytes& Str8(const std::string& s) { return U8(static_cast<std::uint8_t>(s.size())).Raw(s); }
    // The marker 0x3A, then the version as a word32: five bytes in all.
    TBytes& Header() { return U8(0x3A).U32(0x0101); }
    // A new TLeaf frame in a current stream.
    TBytes& Leaf(std::uint32_t value, const std::string& text) {
        // 0x02 announces a new object, whose frame runs from '[' to ']'. The first word32 is the
        // class version; the leaf's own data starts at value.
        return U8(0x02).U8('[').Str("TLeaf").U32(1).U32(value).Str(text).U8(']');
    }
    // The start of a TNode frame with no fields and the given text, up to its child count.
    TBytes& NodeStart(const std::string& text, std::uint16_t children) {
        // The first word32 is TNode's class version and the second that of its field store base
        // part, whose field count of 0 follows. The frame stays open: the caller adds the
        // children, the peer reference and ']', in the order TNode's streamer reads them.
        return U8(0x02).U8('[').Str("TNode").U32(1).U32(1).U16(0).Str(text).U16(children);
    }
    std::vector<std::uint8_t> B;
};

std::vector<std::uint8_t> Bytes(const TMemObjOutStream& os) {
    return {os.Data(), os.Data() + os.Size()};
}

// The constructor alone puts out the header, before any object is written.
TEST(ObjStreamTest, HeaderAndNullReference) {
    TMemObjOutStream os;
    EXPECT_EQ(Bytes(os), TBytes().Header().B);
    os.WriteObject(nullptr);
    EXPECT_EQ(Bytes(os), TBytes().Header().U8(0x00).B);
}

TEST(ObjStreamTest, TheSameObjectTwiceIsAFrameThenItsIndex) {
    TLeaf leaf;
    leaf.Value = 7;
    leaf.Text = "x";
    TLeaf other;
    TMemObjOutStream os;
    os.WriteObject(&leaf);
    os.WriteObject(&other);
    os.WriteObject(&leaf);
    os.WriteObject(&other);
    EXPECT_TRUE(os.Good());
    // Indices count from 1 in the order the objects were first written, so leaf is 1 and other is
    // 2.
    EXPECT_EQ(Bytes(os), TBytes().Header().Leaf(7, "x").Leaf(0, "").U8(0x01).U32(1).U8(0x01).U32(2).B);
}

// The outer node takes index 1 before its data is written, so the leaf inside gets 2 even though
// its frame closes first. The peer comes after the children, so by then the leaf is known and an
// index is enough.
TEST(ObjStreamTest, ContainingObjectsTakeTheirIndexBeforeTheirData) {
    TNode outer;
    auto inner = std::make_unique<TLeaf>();
    TLeaf* innerPtr = inner.get();
    outer.Children.push_back(std::move(inner));
    outer.Peer = innerPtr;
    TMemObjOutStream os;
    os.WriteObject(&outer);
    os.WriteObject(innerPtr);
    EXPECT_EQ(Bytes(os),
              TBytes().Header().NodeStart("", 1).Leaf(0, "").U8(0x01).U32(2).U8(']').U8(0x01).U32(2).B);
}

TEST(ObjStreamTest, StringLengths) {
    TMemObjOutStream os;
    os.WriteString(std::string(300, 'a'));
    os.WriteString(std::string());
    // The cast makes this a null C string, not an empty one: it goes out as length 0xFFFFFFFF with
    // no characters, where the empty string has length 0.
    os.WriteString(static_cast<const char*>(nullptr));
    os.WriteString("ab");
    TBytes want;
    want.Header().U8(0x2C).U8(0x01).U8(0).U8(0).Raw(std::string(300, 'a')).U32(0).U32(0xFFFFFFFF).Str("ab");
    EXPECT_EQ(Bytes(os), want.B);

    TMemObjInStream is(os.Data(), os.Size());
    EXPECT_EQ(is.ReadString(), std::string(300, 'a'));
    auto empty = is.ReadCString();
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
    EXPECT_EQ(is.ReadCString(), nullptr);  // null gives no array
    EXPECT_STREQ(is.ReadCString().get(), "ab");
    EXPECT_TRUE(is.Good());
    EXPECT_EQ(is.Remaining(), 0u);
}

TEST(ObjStreamTest, IntegersAreLittleEndian) {
    TMemObjOutStream os;
    os.WriteByte(0xAB);
    os.WriteWord16(0x1234);
    os.WriteWord32(0xDEADBEEF);
    os.WriteWord32(static_cast<std::uint32_t>(-1));
    EXPECT_EQ(
        Bytes(os),
        TBytes().Header().U8(0xAB).U8(0x34).U8(0x12).U8(0xEF).U8(0xBE).U8(0xAD).U8(0xDE).U32(0xFFFFFFFF).B);
    TMemObjInStream is(os.Data(), os.Size());
    EXPECT_EQ(is.Version(), 0x0101u);
    EXPECT_EQ(is.ReadByte(), 0xAB);
    EXPECT_EQ(is.ReadWord16(), 0x1234);
    EXPECT_EQ(is.ReadWord32(), 0xDEADBEEFu);
    EXPECT_EQ(static_cast<std::int32_t>(is.ReadWord32()), -1);
}

// Such a stream has no header: it opens directly with the 0x02 of its first reference, and the
// reader must still take that byte as part of the data.
TEST(ObjStreamTest, AVersionZeroStreamHasByteLengthsNoClassVersionsAndWord16Indices) {
    TBytes v0;
    v0.U8(0x02)
        .U8('[')
        .Str8("TNode")
        .U16(1)
        .Str8("a")
        .Str8("b")
        .Str8("node")
        .U16(1)  // fields a=b
        .U8(0x02)
        .U8('[')
        .Str8("TLeaf")
        .U32(5)
        .U8(0xFF)
        .U8(']')  // null text
        .U8(0x01)
        .U16(2)
        .U8(']')  // peer: the leaf
        .U8(0x01)
        .U16(1);  // the node again
    // The first byte is 0x02 and not 0x3A, which is what makes this version 0.
    TMemObjInStream is(v0.B.data(), v0.B.size());
    EXPECT_EQ(is.Version(), 0u);
    TObjRef ref = is.ReadReference();
    ASSERT_TRUE(is.Good()) << is.ErrorText();
    ASSERT_TRUE(ref.IsNew);
    // A new object arrives as a raw pointer that the caller must own. It has to stay alive until
    // the second reference below, which yields the same pointer.
    std::unique_ptr<TNode> node(dynamic_cast<TNode*>(ref.Object));
    ASSERT_NE(node, nullptr);
    // VersionRead starts at 99, so 0 here shows that the streamer was really called with version
    // 0.
    EXPECT_EQ(node->VersionRead, 0u);
    // The field was stored as "a", so this lookup also shows that field names match without regard
    // to case.
    EXPECT_EQ(node->GetField("A"), "b");
    EXPECT_EQ(node->Text, "node");
    ASSERT_EQ(node->Children.size(), 1u);
    auto* leaf = dynamic_cast<TLeaf*>(node->Children[0].get());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->Value, 5u);
    EXPECT_EQ(leaf->Text, "");
    // Index 2 is the leaf already held in Children. The reference is not new, so the node points
    // at the leaf without owning it a second time.
    EXPECT_EQ(node->Peer, leaf);
    TObjRef again = is.ReadReference();
    EXPECT_FALSE(again.IsNew);
    EXPECT_EQ(again.Object, node.get());
    EXPECT_TRUE(is.Good());
    EXPECT_EQ(is.Remaining(), 0u);
}

// 0x0100 is the last version with byte lengths. After the class name, U32(1) is the class version
// and U32(9) the leaf's value; the closing reference has a word32 index.
TEST(ObjStreamTest, VersionsUpTo0x100KeepByteLengthsButWord32IndicesAndClassVersions) {
    TBytes b;
    b.U8(0x3A).U32(0x0100).U8(0x02).U8('[').Str8("TLeaf").U32(1).U32(9).Str8("t").U8(']').U8(0x01).U32(1);
    TMemObjInStream is(b.B.data(), b.B.size());
    std::unique_ptr<TLeaf> leaf = is.ReadObjectAs<TLeaf>();
    ASSERT_NE(leaf, nullptr) << is.ErrorText();
    EXPECT_EQ(leaf->Value, 9u);
    EXPECT_EQ(leaf->Text, "t");
    EXPECT_EQ(is.ReadReference().Object, leaf.get());
    EXPECT_EQ(is.Remaining(), 0u);
}

// Builds seven objects, numbered as they are written: root 1, then each child followed by its
// leaf, 2 to 7. The texts and values differ between children, so a swap would show, and the
// 1000-character text needs more than a byte length.
std::unique_ptr<TNode> MakeGraph() {
    auto root = std::make_unique<TNode>();
    root->SetField("Subject", "hello");
    root->SetField("_private", "kept");
    root->Text = std::string(1000, 'r');
    for (int i = 0; i < 3; ++i) {
        auto child = std::make_unique<TNode>();
        child->Text = "child" + std::to_string(i);
        child->SetField("Content-Type", "text/plain");
        auto leaf = std::make_unique<TLeaf>();
        leaf->Value = 100 + i;
        leaf->Text = "leaf";
        child->Children.push_back(std::move(leaf));
        root->Children.push_back(std::move(child));
    }
    // A pointer without ownership to a child the root already owns. The second child has index 4,
    // so the root's peer is written as that index and not as another frame.
    root->Peer = root->Children[1].get();
    return root;
}

TEST(ObjStreamTest, RegisteredObjectsMakeARoundTrip) {
    std::unique_ptr<TNode> root = MakeGraph();
    TMemObjOutStream os(16);  // grows as needed
    os.WriteObject(root.get());
    ASSERT_TRUE(os.Good());
    TMemObjInStream is(os.Data(), os.Size());
    std::unique_ptr<TNode> back = is.ReadObjectAs<TNode>();
    ASSERT_NE(back, nullptr) << is.ErrorText();
    EXPECT_EQ(is.Remaining(), 0u);
    EXPECT_EQ(back->VersionRead, 1u);
    EXPECT_EQ(back->GetHeaderText(), root->GetHeaderText());
    EXPECT_EQ(back->GetField("_private"), "kept");
    EXPECT_EQ(back->Text, root->Text);
    ASSERT_EQ(back->Children.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        auto* child = dynamic_cast<TNode*>(back->Children[i].get());
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->Text, "child" + std::to_string(i));
        EXPECT_EQ(child->GetField("content-type"), "text/plain");
        ASSERT_EQ(child->Children.size(), 1u);
        EXPECT_EQ(dynamic_cast<TLeaf*>(child->Children[0].get())->Value, 100u + i);
    }
    // The peer must be the copy's own second child. It came as an index, so OwnedPeer stays null;
    // if it were set, the child would have two owners and be deleted twice.
    EXPECT_EQ(back->Peer, back->Children[1].get());
    EXPECT_EQ(back->OwnedPeer, nullptr);

    // Written again, the copy gives the same bytes.
    TMemObjOutStream again;
    again.WriteObject(back.get());
    // This also covers what the checks above leave out, such as the leaves' texts.
    EXPECT_EQ(Bytes(again), Bytes(os));
}

TEST(ObjStreamTest, AnUnregisteredClassFailsTheWrite) {
    TUnregistered u;
    TMemObjOutStream os;
    os.WriteObject(&u);
    EXPECT_FALSE(os.Good());
    // With no registered name to give, the text shows the C++ name of the dynamic type, namespace
    // included. How an anonymous namespace is spelled depends on the compiler.
    EXPECT_EQ(os.ErrorText(), "Attempt to stream unregistered type '(anonymous namespace)::TUnregistered'");
    // Taken after the failure, so the check concerns only the later writes and not what the failed
    // one may have left.
    std::size_t size = os.Size();
    os.WriteWord32(1);
    os.WriteString("later writes do nothing");
    EXPECT_EQ(os.Size(), size);
}

// The leaf's whole frame is read before its class is found not to fit, so the stream stays good
// and stands at the next reference. Index 1 must then give null and fail the stream, since a kept
// entry would point at a deleted object.
TEST(ObjStreamTest, AnObjectOfAnotherClassIsDroppedAndForgotten) {
    TBytes b;
    b.Header().Leaf(1, "x").U8(0x01).U32(1);
    TMemObjInStream is(b.B.data(), b.B.size());
    EXPECT_EQ(is.ReadObjectAs<TNode>(), nullptr);
    EXPECT_TRUE(is.Good());
    EXPECT_EQ(is.ReadReference().Object, nullptr);  // the dropped leaf is no longer there
    EXPECT_FALSE(is.Good());
}

// Nests depth TNode frames, each with one child; the innermost has none.
TBytes Nested(int depth) {
    TBytes b;
    b.Header();
    // The first loop opens the frames from the outside in, and the second closes them with a null
    // peer and ']'. For depth 2 the child counts are 1 and 0, followed by two closings.
    for (int i = 0; i < depth; ++i) b.NodeStart("", i + 1 < depth ? 1 : 0);
    for (int i = 0; i < depth; ++i) b.U8(0x00).U8(']');
    return b;
}

// Reading and writing recurse once per level through TNode's streamer, so the cap bounds the use
// of the stack. The outermost object counts as a level: exactly MaxObjectDepth frames pass and one
// more fails.
TEST(ObjStreamTest, NestingIsCappedOnBothSides) {
    {
        TBytes ok = Nested(MaxObjectDepth);
        TMemObjInStream is(ok.B.data(), ok.B.size());
        EXPECT_NE(is.ReadObject(), nullptr) << is.ErrorText();
        EXPECT_EQ(is.Remaining(), 0u);
    }
    {
        TBytes deep = Nested(MaxObjectDepth + 1);
        TMemObjInStream is(deep.B.data(), deep.B.size());
        EXPECT_EQ(is.ReadObject(), nullptr);
        EXPECT_FALSE(is.Good());
    }
    // Writing: a chain one level too deep fails the stream, so what is written can be read.
    auto root = std::make_unique<TNode>();
    TNode* last = root.get();
    // Adds MaxObjectDepth nodes below the root, which makes a chain of MaxObjectDepth + 1.
    for (int i = 1; i <= MaxObjectDepth; ++i) {
        last->Children.push_back(std::make_unique<TNode>());
        last = static_cast<TNode*>(last->Children.back().get());
    }
    TMemObjOutStream os;
    os.WriteObject(root.get());
    EXPECT_FALSE(os.Good());
}

struct THostileCase {
    const char* name;
    TBytes bytes;
};

// Each case must fail within the first ReadObject. Apart from the fault under test the bytes
// follow the format, so that the failure comes from that fault.
std::vector<THostileCase> HostileCases() {
    std::vector<THostileCase> cases;
    cases.push_back({"empty data", TBytes()});
    cases.push_back({"header cut short", TBytes().U8(0x3A).U8(0x01)});
    cases.push_back({"unexpected reference byte", TBytes().Header().U8(0x07)});
    cases.push_back({"frame without [", TBytes().Header().U8(0x02).U8('(').Str("TLeaf")});
    // The leaf's data is complete here, so an object already exists when the wrong closing byte is
    // met, and it must be freed.
    cases.push_back(
        {"frame without ]", TBytes().Header().U8(0x02).U8('[').Str("TLeaf").U32(1).U32(1).Str("x").U8('}')});
    // Announces almost 4 GiB with three bytes present, so the length has to be held against what
    // is left before memory is taken. 0xFFFFFFFF would not do here, as it means null.
    cases.push_back(
        {"string length 0xFFFFFFF0",
         TBytes().Header().U8(0x02).U8('[').Str("TLeaf").U32(1).U32(1).U32(0xFFFFFFF0).Raw("abc")});
    // All the characters are present in this case and the next, so the names are not refused for
    // missing bytes.
    cases.push_back({"class name of 10,000 characters",
                     TBytes().Header().U8(0x02).U8('[').Str(std::string(10000, 'T')).U32(1)});
    cases.push_back({"class name of 128 characters",
                     TBytes().Header().U8(0x02).U8('[').Str(std::string(128, 'T')).U32(1)});
    cases.push_back({"class name length 0xFFFFFFF0", TBytes().Header().U8(0x02).U8('[').U32(0xFFFFFFF0)});
    cases.push_back({"null class name", TBytes().Header().U8(0x02).U8('[').U32(0xFFFFFFFF)});
    cases.push_back({"unregistered class", TBytes().Header().U8(0x02).U8('[').Str("TNoSuchClass").U32(1)});
    cases.push_back({"index that names no object", TBytes().Header().U8(0x01).U32(5)});
    // Indices start at 1, so 0 names no object either.
    cases.push_back({"index 0", TBytes().Header().U8(0x01).U32(0)});
    // The parent has index 1 before its children are read, so the index is known, but accepting it
    // would make the node own itself.
    cases.push_back({"a child that refers to its parent",
                     TBytes().Header().NodeStart("", 1).U8(0x01).U32(1).U8(0x00).U8(']')});
    // A peer may be an index, but this one names the node whose own frame is still open, and that
    // is refused.
    cases.push_back(
        {"a peer that refers to its own object", TBytes().Header().NodeStart("", 0).U8(0x01).U32(1).U8(']')});
    // Index 2 is the finished leaf, which would do as a peer. As a second child it would put one
    // object into two unique_ptrs.
    cases.push_back({"a child owned twice",
                     TBytes().Header().NodeStart("", 2).Leaf(1, "a").U8(0x01).U32(2).U8(0x00).U8(']')});
    // The count is only a promise: TNode's loop stops once the stream has failed, here on the read
    // after the one leaf.
    cases.push_back(
        {"65,535 children announced, one given", TBytes().Header().NodeStart("", 0xFFFF).Leaf(1, "a")});
    cases.push_back({"65,535 fields announced, none given",
                     TBytes().Header().U8(0x02).U8('[').Str("TNode").U32(1).U32(1).U16(0xFFFF)});
    cases.push_back({"field name length 0xFFFFFFF0",
                     TBytes().Header().U8(0x02).U8('[').Str("TNode").U32(1).U32(1).U16(1).U32(0xFFFFFFF0)});
    cases.push_back({"10,000 nested frames", Nested(10000)});
    return cases;
}

TEST(ObjStreamTest, HostileBytesFailTheStreamCleanly) {
    for (THostileCase& c : HostileCases()) {
        TMemObjInStream is(c.bytes.B.data(), c.bytes.B.size());
        std::unique_ptr<TStreamableBase> obj = is.ReadObject();
        EXPECT_EQ(obj, nullptr) << c.name;
        EXPECT_FALSE(is.Good()) << c.name;
        EXPECT_FALSE(is.ErrorText().empty()) << c.name;
        // After a failure every read gives nothing.
        EXPECT_EQ(is.ReadWord32(), 0u) << c.name;
        EXPECT_EQ(is.ReadString(), "") << c.name;
        EXPECT_EQ(is.ReadObject(), nullptr) << c.name;
    }
}

TEST(ObjStreamTest, ReadErrorsNameTheUnregisteredClass) {
    TBytes b = TBytes().Header().U8(0x02).U8('[').Str("TMystery").U32(1);
    TMemObjInStream is(b.B.data(), b.B.size());
    EXPECT_EQ(is.ReadObject(), nullptr);
    EXPECT_EQ(is.ErrorText(), "Attempt to stream unregistered type 'TMystery'");
}

TEST(ObjStreamTest, EveryTruncationOfAValidStreamFails) {
    std::unique_ptr<TNode> root = MakeGraph();
    TMemObjOutStream os;
    os.WriteObject(root.get());
    // Lengths 0 to 4 cut the header, and the last, Size() - 1, drops only the root's closing ']'.
    // Even then the graph, otherwise fully read, must not be handed out.
    for (std::size_t n = 0; n < os.Size(); ++n) {
        TMemObjInStream is(os.Data(), n);
        EXPECT_EQ(is.ReadObject(), nullptr) << "cut at " << n;
        EXPECT_FALSE(is.Good()) << "cut at " << n;
    }
}

TEST(ObjStreamTest, RequireAndSkipCheckWhatIsLeft) {
    TBytes b;
    b.Header().U32(1).U32(2);
    TMemObjInStream is(b.B.data(), b.B.size());
    // The header's five bytes are already consumed by the constructor, which leaves the two
    // word32s.
    EXPECT_EQ(is.Remaining(), 8u);
    EXPECT_TRUE(is.SkipBytes(4));
    EXPECT_EQ(is.ReadWord32(), 2u);
    // Nothing is left by now, and asking for zero bytes still succeeds; skipping one byte more
    // fails the stream.
    EXPECT_TRUE(is.Require(0));
    EXPECT_FALSE(is.SkipBytes(1));
    EXPECT_FALSE(is.Good());
}

}  // namespace
