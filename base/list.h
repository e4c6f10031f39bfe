// Intrusive lists: objects that live in a collection carry their own link, so
// joining, leaving and walking a list never allocates.
//
// ListNode is the link (circular, self-linked when in no list); ListItem is the
// base class that carries one directly behind its virtual-table pointer; a list
// is headed by a ListHead inside its owner. ListRange<T> walks a list as T*.
#pragma once

#include <cstddef>

#include "base/object_memory.h"

struct ListNode {
    ListNode* prev;
    ListNode* next;

    ListNode() : prev(this), next(this) {}
    ListNode(const ListNode&) = delete;
    ListNode& operator=(const ListNode&) = delete;

    // Takes `node` out of wherever it is and puts it directly after `target`.
    static void MoveAfter(ListNode* node, ListNode* target);
    // Joins the neighbours of `node` and leaves it linked to itself.
    static void Unlink(ListNode* node);

    void MoveAfter(ListNode* target) { MoveAfter(this, target); }
    void Unlink() { Unlink(this); }
    bool IsLinked() const { return next != this; }
};

class ListItem : public MemObject {
public:
    ListItem() = default;
    ListItem(const ListItem&) = delete;
    ListItem& operator=(const ListItem&) = delete;
    // Leaves its list, so a destroyed object never stays linked.
    virtual ~ListItem();

    // The item whose link `node` is (the link lies right behind the vtable pointer).
    static ListItem* FromNode(ListNode* node) {
        return reinterpret_cast<ListItem*>(reinterpret_cast<char*>(node) - kNodeOffset);
    }
    static const ListItem* FromNode(const ListNode* node) {
        return reinterpret_cast<const ListItem*>(reinterpret_cast<const char*>(node) - kNodeOffset);
    }

    ListNode node;

    static constexpr size_t kNodeOffset = sizeof(void*);
};

// The head of a list; an empty list's head is linked to itself.
class ListHead : public ListItem {
public:
    bool IsEmpty() const { return node.next == &node; }
    ListItem* First() const { return IsEmpty() ? nullptr : FromNode(node.next); }
    ListItem* Last() const { return IsEmpty() ? nullptr : FromNode(node.prev); }
    // The element after `item`, null at the end.
    ListItem* Next(const ListItem* item) const {
        return item->node.next == &node ? nullptr : FromNode(item->node.next);
    }
    ListItem* Prev(const ListItem* item) const {
        return item->node.prev == &node ? nullptr : FromNode(item->node.prev);
    }
    void PushFront(ListItem* item) { ListNode::MoveAfter(&item->node, &node); }
    void PushBack(ListItem* item) { ListNode::MoveAfter(&item->node, node.prev); }
    size_t Count() const;
};

// An object with a list of children and, for some kinds, a second list of
// members of the same kind.
class ListObject : public ListItem {
public:
    ListItem* FirstChild() const { return children.First(); }
    ListItem* LastChild() const { return children.Last(); }
    bool IsEmpty() const { return children.IsEmpty(); }
    ListItem* FirstMember() const { return members.First(); }

    ListHead children;
    ListHead members;
};

// Walks a list as T* (T derived from ListItem). The next link is read before an
// element is yielded, so the loop body may unlink or delete that element.
template <class T>
class ListRange {
public:
    class Iterator {
    public:
        explicit Iterator(ListNode* at) : at_(at), next_(at->next) {}
        T* operator*() const { return static_cast<T*>(ListItem::FromNode(at_)); }
        Iterator& operator++() {
            at_ = next_;
            next_ = at_->next;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        ListNode* at_;
        ListNode* next_;
    };

    explicit ListRange(const ListHead& head) : head_(const_cast<ListNode*>(&head.node)) {}
    Iterator begin() const { return Iterator(head_->next); }
    Iterator end() const { return Iterator(head_); }

private:
    ListNode* head_;
};

template <class T>
ListRange<T> ListItems(const ListHead& head) {
    return ListRange<T>(head);
}

template <class T>
T* ListFirst(const ListHead& head) {
    return static_cast<T*>(head.First());
}

template <class T>
T* ListLast(const ListHead& head) {
    return static_cast<T*>(head.Last());
}

template <class T>
T* ListNext(const ListHead& head, const T* item) {
    return static_cast<T*>(head.Next(item));
}

template <class T>
T* ListPrev(const ListHead& head, const T* item) {
    return static_cast<T*>(head.Prev(item));
}
