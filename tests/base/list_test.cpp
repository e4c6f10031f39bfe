/*
 * Checks an intrusive circular list whose links lie inside the items themselves. Most tests change
 * the fixture's list of five items and compare it walked forwards and backwards, since a change
 * can leave one direction right and the other broken. Items leave their list when destroyed, and
 * the head is a node of the same circle. The fixture frees whatever is on its list at the end, so
 * a test that takes an item away has to delete it or put it back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/list.h"

namespace {

struct Item : ListItem {
    explicit Item(int v) : value(v) {}
    int value;
};

// Follows the range walk over the list, while ValuesBackwards steps with ListPrev; comparing both
// covers the two link directions.
std::vector<int> Values(const ListHead& head) {
    std::vector<int> values;
    for (Item* item : ListItems<Item>(head))
        values.push_back(item->value);
    return values;
}

std::vector<int> ValuesBackwards(const ListHead& head) {
    std::vector<int> values;
    for (Item* item = ListLast<Item>(head); item != nullptr; item = ListPrev(head, item))
        values.push_back(item->value);
    return values;
}

// A list of five items 1..5 in order.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= 5; ++i) {
            // Value and index differ by one: value 3 lies in items_[2].
            items_[i - 1] = new Item(i);
            ASSERT_NE(items_[i - 1], nullptr);
            head_.PushBack(items_[i - 1]);
        }
    }
    void TearDown() override {
        // Frees through the list and not through items_, so an item in no list would leak.
        // Deleting inside the loop relies on the walk allowing it, which a test below checks.
        for (Item* item : ListItems<Item>(head_))
            delete item;
    }

    // Takes a value from 1 to 5, and gives null or a stale pointer for an item a test has deleted,
    // depending on whether the test cleared its entry.
    Item* At(int value) { return items_[value - 1]; }

    ListHead head_;
    Item* items_[5] = {};
};

TEST(ListLayoutTest, NodeLiesRightBehindTheVirtualTablePointer) {
    Item item(7);
    // FromNode gets from a node back to its item, which works only while the node keeps a known
    // place. On a 64-bit build the distance is 8 bytes.
    EXPECT_EQ(reinterpret_cast<char*>(&item.node) - reinterpret_cast<char*>(static_cast<ListItem*>(&item)),
              static_cast<ptrdiff_t>(sizeof(void*)));
    EXPECT_EQ(ListItem::FromNode(&item.node), &item);
    // Virtual table pointer, next and prev: 24 bytes on a 64-bit build.
    EXPECT_EQ(sizeof(ListItem), 3 * sizeof(void*));
    // A fresh item is in no list: linked to itself both ways.
    EXPECT_EQ(item.node.next, &item.node);
    EXPECT_EQ(item.node.prev, &item.node);
}

TEST(ListLayoutTest, EmptyListAndObject) {
    ListHead head;
    EXPECT_TRUE(head.IsEmpty());
    EXPECT_EQ(head.First(), nullptr);
    EXPECT_EQ(head.Last(), nullptr);
    EXPECT_EQ(head.Count(), 0u);
    EXPECT_TRUE(Values(head).empty());

    ListObject object;
    EXPECT_TRUE(object.IsEmpty());
    EXPECT_EQ(object.FirstChild(), nullptr);
    EXPECT_EQ(object.LastChild(), nullptr);
    EXPECT_EQ(object.FirstMember(), nullptr);
}

TEST_F(ListTest, WalksInBothDirections) {
    EXPECT_EQ(Values(head_), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ValuesBackwards(head_), (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(ListFirst<Item>(head_), At(1));
    EXPECT_EQ(ListLast<Item>(head_), At(5));
    // The circle runs on through the head, but a step that arrives there must give null, as the
    // head is no Item.
    EXPECT_EQ(ListNext(head_, At(5)), nullptr);
    EXPECT_EQ(ListPrev(head_, At(1)), nullptr);
    EXPECT_EQ(head_.Count(), 5u);
}

TEST_F(ListTest, MoveAfterReordersAndKeepsTheCircle) {
    struct Case {
        int node;
        int target;   // 0: the head
        std::vector<int> expected;
    };
    // The cases run on one list, each starting from the result of the one before. The last finds 2
    // 3 4 5 1, takes out 4 and puts it behind 2, giving 2 4 3 5 1.
    const Case cases[] = {
        {3, 2, {1, 2, 3, 4, 5}},   // after its own predecessor: unchanged
        {3, 3, {1, 2, 3, 4, 5}},   // after itself: unchanged
        {5, 0, {5, 1, 2, 3, 4}},   // after the head: first
        {5, 4, {1, 2, 3, 4, 5}},   // and back to the end
        {1, 5, {2, 3, 4, 5, 1}},
        {4, 2, {2, 4, 3, 5, 1}},
    };
    for (const Case& c : cases) {
        ListNode* target = c.target == 0 ? &head_.node : &At(c.target)->node;
        ListNode::MoveAfter(&At(c.node)->node, target);
        EXPECT_EQ(Values(head_), c.expected) << c.node << " after " << c.target;
        std::vector<int> backwards(c.expected.rbegin(), c.expected.rend());
        EXPECT_EQ(ValuesBackwards(head_), backwards);
    }
}

TEST_F(ListTest, DestroyingAnElementTakesItOut) {
    delete At(3);
    // Cleared by hand, because the destructor takes the item out of the list but knows nothing of
    // this array.
    items_[2] = nullptr;
    EXPECT_EQ(Values(head_), (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(ValuesBackwards(head_), (std::vector<int>{5, 4, 2, 1}));
    delete At(1);
    delete At(5);
    items_[0] = items_[4] = nullptr;
    EXPECT_EQ(Values(head_), (std::vector<int>{2, 4}));
    EXPECT_EQ(ValuesBackwards(head_), (std::vector<int>{4, 2}));
}

TEST_F(ListTest, MovingToAnotherListLeavesTheFirst) {
    ListHead other;
    // PushBack takes the item out of its present list first; otherwise the first list would still
    // lead into the second.
    other.PushBack(At(2));
    other.PushBack(At(4));
    EXPECT_EQ(Values(head_), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(Values(other), (std::vector<int>{2, 4}));
    for (Item* item : ListItems<Item>(head_))
        EXPECT_NE(item->value % 2, 0);
    // Hand them back so that the fixture frees them.
    head_.PushBack(At(2));
    // The local list ends with the test, before TearDown runs, and TearDown walks head_ alone.
    head_.PushBack(At(4));
    EXPECT_TRUE(other.IsEmpty());
}

TEST_F(ListTest, UnlinkLeavesTheNodeSelfLinked) {
    ListNode::Unlink(&At(2)->node);
    EXPECT_EQ(Values(head_), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_FALSE(At(2)->node.IsLinked());
    // Unlinking a node in no list changes nothing.
    ListNode::Unlink(&At(2)->node);
    // Pointing to itself is what makes a repeated Unlink harmless: it rewrites the node's own
    // links and touches no neighbour.
    EXPECT_EQ(At(2)->node.next, &At(2)->node);
    EXPECT_EQ(Values(head_), (std::vector<int>{1, 3, 4, 5}));
    head_.PushFront(At(2));
    EXPECT_EQ(Values(head_), (std::vector<int>{2, 1, 3, 4, 5}));
}

TEST_F(ListTest, TheWalkMayDeleteTheElementItStandsOn) {
    // The walk must know the successor before the body runs, since the delete frees the links it
    // would otherwise read next.
    for (Item* item : ListItems<Item>(head_)) {
        if (item->value % 2 == 1) {
            // The entry is cleared before the delete, because its index is read from the item.
            items_[item->value - 1] = nullptr;
            delete item;
        }
    }
    EXPECT_EQ(Values(head_), (std::vector<int>{2, 4}));
}

TEST(ListObjectTest, ChildrenAndMembersAreSeparateLists) {
    ListObject object;
    // Declared after the object and so destroyed before it, which means that the items unlink
    // while both heads still exist.
    Item a(1), b(2), c(3);
    object.children.PushBack(&a);
    object.children.PushBack(&b);
    object.members.PushBack(&c);
    EXPECT_FALSE(object.IsEmpty());
    EXPECT_EQ(object.FirstChild(), &a);
    EXPECT_EQ(object.LastChild(), &b);
    EXPECT_EQ(object.FirstMember(), &c);
    // Items on the stack leave their lists when they go out of scope.
}

TEST(ListObjectTest, DestroyedHeadLeavesItsElementsLinkedToEachOther) {
    Item a(1), b(2);
    {
        // The inner scope destroys the head before the items. It must take its own node out of the
        // circle, or a and b would keep pointers to a dead head.
        ListHead head;
        head.PushBack(&a);
        head.PushBack(&b);
    }
    EXPECT_EQ(a.node.next, &b.node);
    EXPECT_EQ(b.node.next, &a.node);
    // With two nodes left, taking out one leaves the other linked to itself.
    ListNode::Unlink(&a.node);
    EXPECT_FALSE(b.node.IsLinked());
}

}  // namespace
