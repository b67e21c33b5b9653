// TIBPlusTree: an owning, height-balanced (AVL) binary search tree of item pointers, and
// TIBPlusTreeIterator, which visits the items in ascending order.
//
// Despite its name the tree is not a B-tree: one item per node, the item is its own key, and each node
// carries a balance (height of the right subtree minus height of the left, -1..+1 at rest). There are
// no parent pointers; every descent records the links it passes on a path stack that is a member, so
// updates and walks allocate nothing beyond the node itself.
//
// Layers: TNodeImp (links and balance) and TINode<T> (plus the item); TBPlusTreeBase (root, count,
// path stack, rotations and the fix-ups that need no comparison); TMIBPlusTree<T> (the nodes of item
// pointers: making them and freeing whole subtrees, with or without their items); TIBPlusTreeImp<T>
// (search, Add, Find, Detach, Flush over item pointers); TIBPlusTree<T> (adds the delete type of
// TShouldDelete and deletes its items when it owns them).
//
// Ownership: with delete type Delete the tree owns its items; Detach, Flush and the destructor delete
// them. An item refused by Add is neither stored nor deleted: it stays with the caller.
//
// Limits: the item count is 16-bit, so the 65,536th item is refused (Add returns 0). An AVL tree of at
// most 65,535 items is at most 23 levels high, so no descent needs more than 24 links and the 32-entry
// path stack cannot overflow; a push beyond it would refuse the operation rather than write past it.
//
// Keys: Find and Detach take any key type K for which TreeCompare(key, item) (found by argument
// dependent lookup) returns <0, 0 or >0; the default uses the item type's == and <.
//
// Nothing here pumps messages or throws, except std::bad_alloc when a node cannot be allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

struct TNodeImp {
    TNodeImp* Left = nullptr;   // subtree of smaller items
    TNodeImp* Right = nullptr;  // subtree of greater items
    std::int16_t Balance = 0;   // height(right) - height(left)
};

template <class T>
struct TINode : TNodeImp {
    explicit TINode(T* item) : Item(item) {}
    T* Item;
};

// A fixed stack of link addresses (the root link or a child link inside a parent).
template <class Link>
class TLinkStack {
  public:
    static constexpr std::uint16_t Capacity = 32;

    void Clear() { Depth = 0; }
    bool Empty() const { return Depth == 0; }
    std::uint16_t Size() const { return Depth; }
    // False (and nothing pushed) when the stack is full.
    bool Push(Link link) {
        if (Depth == Capacity) return false;
        Links[Depth++] = link;
        return true;
    }
    Link Pop() { return Links[--Depth]; }
    Link Top() const { return Links[Depth - 1]; }

  private:
    Link Links[Capacity];
    std::uint16_t Depth = 0;
};

using TPathStack = TLinkStack<TNodeImp**>;

// Default three-way comparison of a key with an item, from the item type's == and <.
template <class K, class T>
int TreeCompare(const K& key, const T& item) {
    if (key == item) return 0;
    return key < item ? -1 : 1;
}

class TBPlusTreeBase {
  public:
    static constexpr std::uint16_t MaxItems = 0xFFFF;

    TBPlusTreeBase() = default;
    TBPlusTreeBase(const TBPlusTreeBase&) = delete;
    TBPlusTreeBase& operator=(const TBPlusTreeBase&) = delete;

    std::uint16_t GetItemsInContainer() const { return Count; }
    bool IsEmpty() const { return Root == nullptr; }
    // The root node, for walks and structural checks; null when empty.
    const TNodeImp* RootNode() const { return Root; }

  protected:
    // The path stack holds the links from the root down to a freshly linked node (its own link on
    // top); restores the balances upwards and makes at most one rotation.
    void InsertFixup();
    // The path stack holds the links from the root down to a node with at most one child (its own
    // link on top); unlinks it, restores the balances upwards and returns the node.
    TNodeImp* Unlink();
    // Repairs a balance of +2 or -2 at *link with the matching rotation; false when none was needed.
    static bool Rebalance(TNodeImp** link);

    TNodeImp* Root = nullptr;
    std::uint16_t Count = 0;
    TPathStack PathStack;

  private:
    static void RotateLeft(TNodeImp** link);
    static void RotateRight(TNodeImp** link);
    static void RotateRightLeft(TNodeImp** link);
    static void RotateLeftRight(TNodeImp** link);
};

// The node layer of a tree of T: nodes hold item pointers and are made and freed only here.
template <class T>
class TMIBPlusTree : public TBPlusTreeBase {
  public:
    using Node = TINode<T>;

  protected:
    TMIBPlusTree() = default;
    ~TMIBPlusTree() = default;

    // A node for item with null links and balance 0; the caller links it into the tree.
    static std::unique_ptr<Node> MakeNode(T* item) { return std::make_unique<Node>(item); }
    // Frees n and everything below it: left subtree, right subtree, the item (when asked), the node.
    // The recursion is as deep as the tree is high.
    static void FreeSubtree(TNodeImp* n, bool deleteItems) {
        if (n == nullptr) return;
        FreeSubtree(n->Left, deleteItems);
        FreeSubtree(n->Right, deleteItems);
        Node* node = static_cast<Node*>(n);
        if (deleteItems) delete node->Item;
        delete node;
    }
};

template <class T>
class TIBPlusTreeImp : public TMIBPlusTree<T> {
  public:
    using Node = TINode<T>;
    using TBPlusTreeBase::MaxItems;

    // 1 when inserted; 0 when an equal item is present or the tree is full (item left to the caller).
    int Add(T* item) {
        bool inserted = false;
        FindOrAdd(
            *item, [item] { return item; }, inserted);
        return inserted ? 1 : 0;
    }

    // The stored item equal to key. When there is none, make() gives the item to insert in its
    // place (it must compare equal to key) and inserted is set; a full tree inserts nothing and
    // gives null. One descent serves both the lookup and the insertion.
    template <class K, class Make>
    T* FindOrAdd(const K& key, Make&& make, bool& inserted) {
        inserted = false;
        TNodeImp** end = nullptr;
        if (Node* found = SearchWithPath(key, &end)) return found->Item;
        if (end == nullptr || Count == MaxItems) return nullptr;
        std::unique_ptr<Node> node = this->MakeNode(nullptr);  // first, so that nothing leaks if it throws
        T* item = make();
        node->Item = item;
        *end = node.release();
        if (end != &Root) {
            PathStack.Push(end);  // room is guaranteed: the count bounds the height
            InsertFixup();
        }
        ++Count;
        inserted = true;
        return item;
    }

    // The stored item equal to key, or null.
    template <class K>
    T* Find(const K& key) const {
        const TNodeImp* n = Root;
        while (n != nullptr) {
            const Node* node = static_cast<const Node*>(n);
            int c = TreeCompare(key, *node->Item);
            if (c == 0) return node->Item;
            n = c < 0 ? n->Left : n->Right;
        }
        return nullptr;
    }

    // Unlinks the item equal to key, deleting it when deleteItem is set. 1 if found, else 0.
    template <class K>
    int Detach(const K& key, bool deleteItem) {
        Node* found = SearchWithPath(key, nullptr);
        if (found == nullptr) return 0;
        if (found->Left != nullptr && found->Right != nullptr) {
            // Two children: the in-order successor (right-heavy node) or predecessor takes its place.
            bool right = found->Balance == 1;
            TNodeImp** link = right ? &found->Right : &found->Left;
            if (!PathStack.Push(link)) return 0;
            while ((right ? (*link)->Left : (*link)->Right) != nullptr) {
                link = right ? &(*link)->Left : &(*link)->Right;
                if (!PathStack.Push(link)) return 0;
            }
            Node* replacement = static_cast<Node*>(*link);
            std::swap(found->Item, replacement->Item);
            found = replacement;
        }
        T* item = found->Item;
        delete static_cast<Node*>(Unlink());
        --Count;
        if (deleteItem) delete item;
        return 1;
    }

    // Frees all nodes (deleting the items when asked); the tree is then empty.
    void Flush(bool deleteItems) {
        this->FreeSubtree(Root, deleteItems);
        Root = nullptr;
        Count = 0;
    }

  protected:
    TIBPlusTreeImp() = default;
    ~TIBPlusTreeImp() = default;

    // The base's state, named here because the layer between is a template.
    using TBPlusTreeBase::Count;
    using TBPlusTreeBase::InsertFixup;
    using TBPlusTreeBase::PathStack;
    using TBPlusTreeBase::Root;
    using TBPlusTreeBase::Unlink;

  private:
    // Empties the path stack and descends from the root, pushing every link passed. Returns the node
    // equal to key (its link on top), or null with *end set to the null link where key belongs (left
    // null when the stack could not take a link).
    template <class K>
    Node* SearchWithPath(const K& key, TNodeImp*** end) {
        PathStack.Clear();
        TNodeImp** link = &Root;
        while (*link != nullptr) {
            if (!PathStack.Push(link)) return nullptr;
            Node* node = static_cast<Node*>(*link);
            int c = TreeCompare(key, *node->Item);
            if (c == 0) return node;
            link = c < 0 ? &node->Left : &node->Right;
        }
        if (end != nullptr) *end = link;
        return nullptr;
    }
};

// The delete type of an owning container: NoDelete, DefDelete (follow the container's own type) or
// Delete.
class TShouldDelete {
  public:
    enum TDelete : std::int16_t { NoDelete = 0, DefDelete = 1, Delete = 2 };

    explicit TShouldDelete(TDelete dt = Delete) : DeleteType(dt) {}
    bool OwnsElements() const { return DeleteType == Delete; }
    void OwnsElements(bool owns) { DeleteType = owns ? Delete : NoDelete; }
    // Whether an item goes when dt is passed to an operation.
    bool DelObj(TDelete dt) const { return dt == Delete || (dt == DefDelete && DeleteType == Delete); }

  protected:
    TDelete DeleteType;
};

template <class T>
class TIBPlusTree : public TIBPlusTreeImp<T>, public TShouldDelete {
  public:
    explicit TIBPlusTree(TDelete dt = Delete) : TShouldDelete(dt) {}
    ~TIBPlusTree() { this->Flush(OwnsElements()); }

    using TIBPlusTreeImp<T>::Detach;
    using TIBPlusTreeImp<T>::Flush;
    template <class K>
    int Detach(const K& key, TDelete dt) {
        return TIBPlusTreeImp<T>::Detach(key, DelObj(dt));
    }
    void Flush(TDelete dt) { TIBPlusTreeImp<T>::Flush(DelObj(dt)); }
};

// Visits the items of a tree in ascending order. The tree must not change while the iterator walks it.
template <class T>
class TIBPlusTreeIterator {
  public:
    explicit TIBPlusTreeIterator(const TIBPlusTreeImp<T>& tree) : Tree(tree) {
        First = Last = tree.RootNode();
        if (First != nullptr) {
            while (First->Left != nullptr) First = First->Left;
            while (Last->Right != nullptr) Last = Last->Right;
        }
        Restart();
    }

    // Positions on the first (smallest) item.
    void Restart() {
        Stack.Clear();
        if (Tree.RootNode() != nullptr) {
            Root = Tree.RootNode();
            DescendLeft(&Root);
        }
    }
    // The item at the current position, or null once the walk has ended.
    T* Current() const { return Stack.Empty() ? nullptr : static_cast<const TINode<T>*>(*Stack.Top())->Item; }
    explicit operator bool() const { return !Stack.Empty(); }

    // Moves to the in-order successor and returns its item; null (and the walk ended) after the last.
    T* Next() {
        if (Stack.Empty()) return nullptr;
        if (*Stack.Top() == Last) {
            Stack.Clear();
            return nullptr;
        }
        const TNodeImp* previous = nullptr;
        for (;;) {
            const TNodeImp* top = *Stack.Top();
            if (top->Right != nullptr && top->Right != previous) {
                DescendLeft(&top->Right);
                break;
            }
            previous = *Stack.Pop();
            if (Stack.Empty()) break;
            if ((*Stack.Top())->Left == previous) break;
        }
        return Current();
    }

  private:
    using Link = const TNodeImp* const*;

    // Pushes link and the left links below it; a full stack ends the walk.
    void DescendLeft(Link link) {
        for (;;) {
            if (!Stack.Push(link)) {
                Stack.Clear();
                return;
            }
            if ((*link)->Left == nullptr) return;
            link = &(*link)->Left;
        }
    }

    const TIBPlusTreeImp<T>& Tree;
    TLinkStack<Link> Stack;
    const TNodeImp* Root = nullptr;  // copy of the tree's root link, the first link of every walk
    const TNodeImp* First = nullptr;
    const TNodeImp* Last = nullptr;
};
