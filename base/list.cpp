/*
 * Relinks nodes of circular lists, where every node has neighbours, so no step tests for null.
 */
#include "base/list.h"

static_assert(sizeof(ListNode) == 2 * sizeof(void*), "a link is two pointers");
static_assert(sizeof(ListItem) == sizeof(void*) + sizeof(ListNode), "a list item is its vtable pointer and its link");

void ListNode::MoveAfter(ListNode* node, ListNode* target) {
    // Going on would unlink the node and tie it to itself, losing it from its list.
    if (node == target)
        return;
    Unlink(node);
    node->prev = target;
    node->next = target->next;
    target->next->prev = node;
    target->next = node;
}

void ListNode::Unlink(ListNode* node) {
    // On a self-linked node these writes change nothing, so unlinking twice is harmless.
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node;
    node->next = node;
}

ListItem::~ListItem() {
    ListNode::Unlink(&node);
}

size_t ListHead::Count() const {
    size_t count = 0;
    for (const ListNode* at = node.next; at != &node; at = at->next)
        ++count;
    return count;
}
