// The comparison-free part of the AVL tree: rotations with their balances, the fix-up after an
// insertion and the unlinking of a node with the fix-up after it, all driven by the path stack.
#include "message/ib_plus_tree.h"

void TBPlusTreeBase::InsertFixup() {
    TNodeImp* child = *PathStack.Pop();
    while (!PathStack.Empty()) {
        TNodeImp** link = PathStack.Pop();
        TNodeImp* n = *link;
        n->Balance += n->Left == child ? -1 : +1;
        if (Rebalance(link)) return;
        if (n->Balance == 0) return;
        child = n;
    }
}

TNodeImp* TBPlusTreeBase::Unlink() {
    TNodeImp** link = PathStack.Pop();
    TNodeImp* node = *link;
    TNodeImp* child = node->Left != nullptr ? node->Left : node->Right;
    if (PathStack.Empty()) {
        *link = child;  // the node was the root
        return node;
    }
    TNodeImp** parentLink = PathStack.Pop();
    TNodeImp* parent = *parentLink;
    parent->Balance += link == &parent->Left ? +1 : -1;
    *link = child;
    Rebalance(parentLink);
    // A subtree whose root is now balanced got shorter: the shrink reaches the next level up.
    TNodeImp** subtree = parentLink;
    while ((*subtree)->Balance == 0 && !PathStack.Empty()) {
        TNodeImp** upLink = PathStack.Pop();
        TNodeImp* up = *upLink;
        up->Balance += subtree == &up->Right ? -1 : +1;
        Rebalance(upLink);
        subtree = upLink;
    }
    return node;
}

bool TBPlusTreeBase::Rebalance(TNodeImp** link) {
    TNodeImp* n = *link;
    if (n->Balance == 2) {
        if (n->Right->Balance == -1) {
            RotateRightLeft(link);
        } else {
            RotateLeft(link);
        }
        return true;
    }
    if (n->Balance == -2) {
        if (n->Left->Balance == 1) {
            RotateLeftRight(link);
        } else {
            RotateRight(link);
        }
        return true;
    }
    return false;
}

void TBPlusTreeBase::RotateLeft(TNodeImp** link) {
    TNodeImp* n = *link;
    TNodeImp* r = n->Right;
    n->Right = r->Left;
    r->Left = n;
    *link = r;
    if (r->Balance == 1) {
        n->Balance = 0;
        r->Balance = 0;
    } else {  // r was balanced, which only a removal produces: the height stays
        n->Balance = 1;
        r->Balance = -1;
    }
}

void TBPlusTreeBase::RotateRight(TNodeImp** link) {
    TNodeImp* n = *link;
    TNodeImp* l = n->Left;
    n->Left = l->Right;
    l->Right = n;
    *link = l;
    if (l->Balance == -1) {
        n->Balance = 0;
        l->Balance = 0;
    } else {
        n->Balance = -1;
        l->Balance = 1;
    }
}

void TBPlusTreeBase::RotateRightLeft(TNodeImp** link) {
    TNodeImp* n = *link;
    TNodeImp* r = n->Right;
    TNodeImp* g = r->Left;
    n->Right = g->Left;
    r->Left = g->Right;
    g->Left = n;
    g->Right = r;
    *link = g;
    n->Balance = 0;
    r->Balance = 0;
    if (g->Balance == -1) r->Balance = 1;
    if (g->Balance == 1) n->Balance = -1;
    g->Balance = 0;
}

void TBPlusTreeBase::RotateLeftRight(TNodeImp** link) {
    TNodeImp* n = *link;
    TNodeImp* l = n->Left;
    TNodeImp* g = l->Right;
    n->Left = g->Right;
    l->Right = g->Left;
    g->Left = l;
    g->Right = n;
    *link = g;
    n->Balance = 0;
    l->Balance = 0;
    if (g->Balance == 1) l->Balance = -1;
    if (g->Balance == -1) n->Balance = 1;
    g->Balance = 0;
}
