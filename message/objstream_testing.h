// For the tests and the fuzz target of the object streams: three registered classes that between them
// use every part of the stream format a record uses.
//  - TLeaf ("TLeaf"): a word32 and a string.
//  - TBlock ("TBlock"): a block of bytes whose length comes from the data, read only when the stream
//    holds that many bytes.
//  - TNode ("TNode"): a field store base part, a text, owned children and one reference to any object
//    of the stream, which it owns when the reference brought the object's frame.
// The classes are registered once per program, by the first translation unit that includes this
// header, during static start-up. Nothing here pumps messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message/mess_fields.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"

namespace objstream::testing {

class TLeaf : public TStreamableBase {
  public:
    std::uint32_t Value = 0;
    std::string Text;

    class Streamer : public TStreamer {
      public:
        explicit Streamer(TLeaf& leaf) : Leaf(leaf) {}
        void Write(TObjOutStream& os) const override {
            os.WriteWord32(Leaf.Value);
            os.WriteString(Leaf.Text);
        }
        void Read(TObjInStream& is, std::uint32_t) override {
            Leaf.Value = is.ReadWord32();
            Leaf.Text = is.ReadString();
        }

      private:
        TLeaf& Leaf;
    };
};

class TBlock : public TStreamableBase {
  public:
    std::string Bytes;

    class Streamer : public TStreamer {
      public:
        explicit Streamer(TBlock& block) : Block(block) {}
        void Write(TObjOutStream& os) const override {
            os.WriteWord32(static_cast<std::uint32_t>(Block.Bytes.size()));
            os.WriteBytes(Block.Bytes.data(), Block.Bytes.size());
        }
        void Read(TObjInStream& is, std::uint32_t) override {
            const std::uint32_t size = is.ReadWord32();
            // A length beyond the stream fails it before anything is allocated.
            if (!is.Require(size)) return;
            Block.Bytes.resize(size);
            is.ReadBytes(Block.Bytes.data(), size);
        }

      private:
        TBlock& Block;
    };
};

class TNode : public TMessFields {
  public:
    std::string Text;
    std::vector<std::unique_ptr<TStreamableBase>> Children;
    TStreamableBase* Peer = nullptr;             // any object of the stream
    std::unique_ptr<TStreamableBase> OwnedPeer;  // set when the peer came with its frame
    std::uint32_t VersionRead = 99;              // the class version of the frame last read

    class Streamer : public TStreamer {
      public:
        explicit Streamer(TNode& node) : Node(node) {}
        void Write(TObjOutStream& os) const override {
            os.WriteBase(TMessFields::Streamer(Node));
            os.WriteString(Node.Text);
            os.WriteWord16(static_cast<std::uint16_t>(Node.Children.size()));
            for (const auto& c : Node.Children) os.WriteObject(c.get());
            os.WriteObject(Node.Peer);
        }
        void Read(TObjInStream& is, std::uint32_t version) override {
            Node.VersionRead = version;
            TMessFields::Streamer base(Node);
            is.ReadBase(base);
            Node.Text = is.ReadString();
            const std::uint16_t n = is.ReadWord16();
            for (std::uint16_t i = 0; i < n && is.Good(); ++i) {
                if (auto child = is.ReadObject()) Node.Children.push_back(std::move(child));
            }
            TObjRef peer = is.ReadReference();
            Node.Peer = peer.Object;
            if (peer.IsNew) Node.OwnedPeer.reset(peer.Object);
        }

      private:
        TNode& Node;
    };
};

// True once all three classes are registered.
inline const bool ClassesRegistered = RegisterStreamable<TLeaf>("TLeaf") &&
                                      RegisterStreamable<TBlock>("TBlock") &&
                                      RegisterStreamable<TNode>("TNode");

}  // namespace objstream::testing
