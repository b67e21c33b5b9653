// The AVL tree: random inserts and removals against std::map with the invariant checked after every
// step, the successor/predecessor choice of Detach, ordered walks, ownership and the item limit.
#include "message/ib_plus_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "message/mess_fields.h"

namespace {

using TTree = TIBPlusTree<TFieldData>;
using TNode = TINode<TFieldData>;

// The model map must treat the same names as equal as the tree does. With a plain byte order,
// emplace would accept a name that Add refuses, and the two would drift apart.
struct TCiLess {
    bool operator()(const std::string& a, const std::string& b) const { return CompareFieldNames(a, b) < 0; }
};

// Checks balances and ordering below n; returns the height, or -1 after a failed expectation.
int CheckSubtree(const TNodeImp* n, const TFieldData* low, const TFieldData* high, int& count) {
    if (n == nullptr) return 0;
    const TFieldData* item = static_cast<const TNode*>(n)->Item;
    // The bounds come from the nearest ancestors on each side, not just the parent, so an item
    // misplaced deep in a subtree is caught. Null means unbounded, and the strict comparison also
    // rejects duplicates.
    if (low != nullptr) {
        EXPECT_LT(CompareFieldNames(low->Name, item->Name), 0);
    }
    if (high != nullptr) {
        EXPECT_LT(CompareFieldNames(item->Name, high->Name), 0);
    }
    // Going left makes this item the upper bound, going right the lower one.
    int left = CheckSubtree(n->Left, low, item, count);
    int right = CheckSubtree(n->Right, item, high, count);
    ++count;
    // Heights are recounted from the links, so a rotation that orders nodes correctly but stores a
    // wrong balance fails here. Left height 1 and right height 2 require +1.
    EXPECT_EQ(n->Balance, right - left) << "at " << item->Name;
    EXPECT_GE(n->Balance, -1) << "at " << item->Name;
    EXPECT_LE(n->Balance, 1) << "at " << item->Name;
    return 1 + std::max(left, right);
}

int CheckTree(const TTree& tree) {
    int count = 0;
    int height = CheckSubtree(tree.RootNode(), nullptr, nullptr, count);
    EXPECT_EQ(count, tree.GetItemsInContainer());
    return height;
}

std::vector<std::string> Walk(const TTree& tree) {
    std::vector<std::string> names;
    for (TIBPlusTreeIterator<TFieldData> it(tree); it; it.Next()) names.push_back(it.Current()->Name);
    return names;
}

// The tree must not be empty, and the reference lasts only as long as the root's item.
const std::string& RootName(const TTree& tree) {
    return static_cast<const TNode*>(tree.RootNode())->Item->Name;
}

TEST(IBPlusTreeTest, RandomInsertsAndRemovalsMatchMapAndStayBalanced) {
    // The fixed seed repeats the same draws on each run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(20261222);
    // Names that collide in different letter cases, and that share prefixes and use "_".
    std::vector<std::string> pool;
    const char* stems[] = {"content-type", "Content-Typex", "x-note", "_hidden", "subject", "to", "a", "B"};
    // The remainder picks the stem and the quotient the suffix: i = 299 gives stem 3 and suffix
    // 37, "_hidden37" before the case changes.
    for (int i = 0; i < 300; ++i) {
        std::string name = std::string(stems[i % 8]) + std::to_string(i / 8);
        for (char& c : name) {
            if (rng() % 3 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        pool.push_back(name);
    }
    TTree tree;
    std::map<std::string, std::string, TCiLess> model;
    for (int step = 0; step < 6000; ++step) {
        const std::string& name = pool[rng() % pool.size()];
        // Three draws in five insert. A name's last operation is thus an insert about 60% of the
        // time, which settles the tree near 180 of the 300 names and keeps refused inserts and
        // failed removals frequent.
        if (rng() % 5 < 3) {
            auto* item = new TFieldData(name, "v" + std::to_string(step));
            // On a duplicate, emplace keeps the old value just as Add keeps the old item, so its
            // result predicts Add's.
            bool inserted = model.emplace(name, item->Value).second;
            ASSERT_EQ(tree.Add(item), inserted ? 1 : 0) << "step " << step;
            if (!inserted) delete item;  // refused items stay with the caller
        } else {
            bool present = model.erase(name) == 1;
            ASSERT_EQ(tree.Detach(TFieldKey{name}, TShouldDelete::Delete), present ? 1 : 0)
                << "step " << step;
        }
        ASSERT_EQ(tree.GetItemsInContainer(), model.size());
        CheckTree(tree);
        // The checks inside CheckTree only record failures; this stops at the first bad step
        // instead of working on with a broken tree.
        ASSERT_FALSE(testing::Test::HasFailure()) << "after step " << step;
        TFieldData* found = tree.Find(TFieldKey{name});
        auto m = model.find(name);
        ASSERT_EQ(found != nullptr, m != model.end());
        if (found != nullptr) {
            // The value carries the step of the accepted insert, so an item swapped or replaced
            // under the right name shows up.
            EXPECT_EQ(found->Value, m->second);
        }
        if (step % 97 == 0) {
            std::vector<std::string> expected;
            for (auto& [k, v] : model) expected.push_back(k);
            ASSERT_EQ(Walk(tree), expected);
        }
    }
}

TEST(IBPlusTreeTest, AscendingInsertsKeepTheHeightBound) {
    TTree tree;
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        // Zero padding makes name order equal number order, so each insert lands at the far right,
        // the worst case for an unbalanced tree.
        std::snprintf(name, sizeof name, "N%04d", i);
        ASSERT_EQ(tree.Add(new TFieldData(name, "")), 1);
    }
    int height = CheckTree(tree);
    // 1.44 * log2(1002) is about 14.4, so 14 levels pass; without rotations there would be 1000.
    EXPECT_LE(height, 1.44 * std::log2(1000 + 2));
    EXPECT_EQ(Walk(tree).front(), "N0000");
    EXPECT_EQ(Walk(tree).back(), "N0999");
}

struct TDetachCase {
    std::vector<std::string> inserts;
    std::string removed;
    std::string newRoot;
};

TEST(IBPlusTreeTest, DetachOfANodeWithTwoChildrenTakesSuccessorOnlyWhenRightHeavy) {
    const TDetachCase cases[] = {
        {{"B", "A", "C", "D"}, "B", "C"},  // root +1: successor
        {{"B", "A", "C"}, "B", "A"},       // root 0: predecessor
        {{"C", "B", "D", "A"}, "C", "B"},  // root -1: predecessor
    };
    for (const TDetachCase& c : cases) {
        TTree tree;
        for (const std::string& n : c.inserts) tree.Add(new TFieldData(n, ""));
        ASSERT_EQ(tree.Detach(TFieldKey{c.removed}, TShouldDelete::Delete), 1);
        // In the first case the root B has balance +1, so Detach steps right to C, which has no
        // left child, and swaps it into the root.
        EXPECT_EQ(RootName(tree), c.newRoot) << "removing " << c.removed;
        CheckTree(tree);
    }
}

TEST(IBPlusTreeTest, WalksEmptyTreesAndRestarts) {
    TTree tree;
    TIBPlusTreeIterator<TFieldData> empty(tree);
    EXPECT_EQ(empty.Current(), nullptr);
    EXPECT_EQ(empty.Next(), nullptr);
    for (const char* n : {"b", "A", "_x", "C"}) tree.Add(new TFieldData(n, ""));
    // A new iterator is needed because the end of the walk is captured at construction.
    TIBPlusTreeIterator<TFieldData> it(tree);
    EXPECT_EQ(it.Current()->Name, "A");
    EXPECT_EQ(it.Next()->Name, "b");
    it.Restart();
    EXPECT_EQ(it.Current()->Name, "A");
    EXPECT_EQ(Walk(tree), (std::vector<std::string>{"A", "b", "C", "_x"}));
}

// The counter is held by reference and must outlive the items.
struct TCountedField : TFieldData {
    TCountedField(const std::string& n, int& counter) : TFieldData(n, ""), Counter(counter) {}
    ~TCountedField() override { ++Counter; }
    int& Counter;
};

TEST(IBPlusTreeTest, DeleteTypesDecideWhoDeletesItems) {
    int deleted = 0;
    auto* kept = new TCountedField("kept", deleted);
    {
        TTree tree(TShouldDelete::Delete);
        tree.Add(kept);
        tree.Add(new TCountedField("gone", deleted));
        tree.Add(new TCountedField("default", deleted));
        // NoDelete overrides the owning tree for this one call, so the item returns to the test.
        EXPECT_EQ(tree.Detach(TFieldKey{"KEPT"}, TShouldDelete::NoDelete), 1);
        EXPECT_EQ(deleted, 0);
        // DefDelete follows the tree's own type, here Delete.
        EXPECT_EQ(tree.Detach(TFieldKey{"default"}, TShouldDelete::DefDelete), 1);
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(tree.Detach(TFieldKey{"missing"}, TShouldDelete::Delete), 0);
    }
    EXPECT_EQ(deleted, 2);  // "gone" went with the tree
    delete kept;
    EXPECT_EQ(deleted, 3);

    deleted = 0;
    std::vector<TCountedField*> items;
    {
        TTree notOwning(TShouldDelete::NoDelete);
        for (const char* n : {"a", "b", "c"}) {
            items.push_back(new TCountedField(n, deleted));
            notOwning.Add(items.back());
        }
        notOwning.Flush(false);
        EXPECT_TRUE(notOwning.IsEmpty());
        EXPECT_EQ(notOwning.GetItemsInContainer(), 0);
        // Leaves one item in the tree so that the destructor runs on a non-empty, non-owning tree.
        notOwning.Add(items[0]);
    }
    EXPECT_EQ(deleted, 0);
    for (TCountedField* f : items) delete f;
}

TEST(IBPlusTreeTest, RefusesTheItemAfterTheLastCountAndKeepsItsPathsInTheStack) {
    TTree tree;
    for (unsigned i = 0; i < TBPlusTreeBase::MaxItems; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05u", i);
        ASSERT_EQ(tree.Add(new TFieldData(name, "")), 1) << i;
    }
    EXPECT_EQ(tree.GetItemsInContainer(), 0xFFFF);
    // A stack object suits this check only because Add must refuse it; an owning tree would delete
    // an accepted item.
    TFieldData extra("Z", "");
    EXPECT_EQ(tree.Add(&extra), 0);  // refused and left to its owner
    EXPECT_EQ(tree.GetItemsInContainer(), 0xFFFF);
    EXPECT_LE(CheckTree(tree), 23);
    // Removals and re-insertions at the full size keep working.
    EXPECT_EQ(tree.Detach(TFieldKey{"F32767"}, TShouldDelete::Delete), 1);
    // The removed name was the middle one, with 32767 names on either side. Its removal leaves
    // 65534 items, room for exactly one more.
    EXPECT_EQ(tree.Add(new TFieldData("Z", "")), 1);
    EXPECT_EQ(Walk(tree).size(), 0xFFFFu);
}

}  // namespace
