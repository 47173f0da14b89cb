// Lists: cursor movement, insertion and deletion around the cursor, stable sorting, copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "failure_check.hpp"
#include "pellux/pellux.h"

namespace {

using plano_test::fails_with;

// The data of a list walked through the public links, checking that prev mirrors next.
template <class T = int>
std::vector<T *> contents(const Plx_List *list)
{
    // Each node's prev must equal the node visited just before it, so a broken back link is
    // reported at the node where it first differs.
    std::vector<T *> out;
    const Plx_ListNode *prev = nullptr;
    for (const Plx_ListNode *n = list->head; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(static_cast<T *>(n->data));
        prev = n;
    }
    // On an empty list the loop never runs, so both tail and prev must be null.
    EXPECT_EQ(list->tail, prev);
    // The stored size must match the number of nodes reached by the walk, which catches a size
    // that drifts from the links.
    EXPECT_EQ(list->size, out.size());
    return out;
}

// This counter is shared across tests and only goes up, so a test resets it before the deletions
// it counts.
int frees = 0;
void count_free(void *) { ++frees; }

// Only key is compared by the sort. The sort check compares item pointers, so items with equal
// keys must keep their insertion order, which seq records.
struct Keyed {
    int key;
    int seq;
};
int by_key(const void *a, const void *b)
{
    int ka = static_cast<const Keyed *>(a)->key, kb = static_cast<const Keyed *>(b)->key;
    // This yields -1, 0 or 1 without subtracting, so it cannot overflow. For example, keys 3 and 1
    // give 1 - 0 = 1.
    return (ka > kb) - (ka < kb);
}

}  // namespace

TEST(List, CursorWalksBothWaysAndFallsOffTheEnds)
{
    int v[4] = {0, 1, 2, 3};
    Plx_List list;
    ASSERT_EQ(plx_list_form(&list), &list);
    // On an empty list there is no head to step onto, so the cursor stays off the list and the
    // call returns null.
    EXPECT_EQ(plx_list_get_next(&list), nullptr);  // empty: stays off
    ASSERT_TRUE(plx_list_insert_last(&list, &v[1]) && plx_list_insert_last(&list, &v[2]) &&
                plx_list_insert_first(&list, &v[0]));
    EXPECT_EQ(plx_list_get_current(&list), nullptr);  // insertions leave the cursor off
    EXPECT_EQ(contents(&list), (std::vector<int *>{&v[0], &v[1], &v[2]}));

    // From off the list onto the head, then off the tail; backwards from off onto the tail.
    for (int *want : {&v[0], &v[1], &v[2], static_cast<int *>(nullptr)}) EXPECT_EQ(plx_list_get_next(&list), want);
    // After falling off the tail the cursor is off the list, so the following get_prev lands on
    // the tail and not on the node before it.
    EXPECT_EQ(plx_list_get_current(&list), nullptr);
    for (int *want : {&v[2], &v[1]}) EXPECT_EQ(plx_list_get_prev(&list), want);

    ASSERT_TRUE(plx_list_goto_pos(&list, 2));
    EXPECT_EQ(plx_list_get_current(&list), &v[2]);
    ASSERT_TRUE(plx_list_goto_pos(&list, 0));
    // Position 3 is one past the last index of a three-element list.
    EXPECT_TRUE(fails_with(plx_list_goto_pos(&list, 3), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_EQ(plx_list_get_current(&list), &v[0]);  // a failed move leaves the cursor alone

    // The new value goes between v[0] and v[1], and the cursor stays on v[0].
    ASSERT_TRUE(plx_list_insert_after_current(&list, &v[3]));
    EXPECT_EQ(plx_list_get_current(&list), &v[0]);
    EXPECT_EQ(contents(&list), (std::vector<int *>{&v[0], &v[3], &v[1], &v[2]}));
    plx_list_goto_tail(&list);
    ASSERT_TRUE(plx_list_insert_after_current(&list, &v[3]));  // after the tail: new tail
    EXPECT_EQ(list.tail->data, &v[3]);
    plx_list_goto_head(&list);
    EXPECT_EQ(plx_list_get_current(&list), &v[0]);
    // A caller-held record with a null release function: the nodes go, the data is left alone, and
    // the record is emptied so it can be formed again.
    plx_list_free(&list, nullptr);
    EXPECT_EQ(list.size, 0u);
    EXPECT_EQ(list.head, nullptr);
    Plx_List *heap = plx_list_new();
    ASSERT_NE(heap, nullptr);
    // A fresh list has no cursor, so inserting after the current node has nothing to anchor to;
    // the refusal must not change the size.
    EXPECT_TRUE(fails_with(plx_list_insert_after_current(heap, &v[0]), PLX_ERROR_NOT_INITIALISED));
    EXPECT_EQ(plx_list_get_size(heap), 0u);
    plx_list_free(heap, nullptr);
}

TEST(List, DeletionsMoveTheCursorAndReleaseData)
{
    Plx_List *list = plx_list_new();
    ASSERT_NE(list, nullptr);
    // An empty list and a missing cursor are told apart: NO_DATA for the first, NOT_INITIALISED
    // for the second.
    EXPECT_TRUE(fails_with(plx_list_delete_last(list, nullptr), PLX_ERROR_NO_DATA));
    EXPECT_TRUE(fails_with(plx_list_delete_current(list, nullptr), PLX_ERROR_NOT_INITIALISED));

    std::vector<int> v{10, 11, 12, 13, 14};
    for (int &x : v) ASSERT_TRUE(plx_list_insert_last(list, &x));
    frees = 0;

    // Removing every odd value while walking: delete moves onto the following node.
    plx_list_goto_head(list);
    // No get_next follows a delete, because the delete already moved the cursor; stepping again
    // would skip a value. Trace: 10 is kept, 11 is deleted and the cursor lands on 12, 12 is kept,
    // 13 is deleted and the cursor lands on 14, then it falls off, giving 2 frees.
    while (plx_list_get_current(list) != nullptr) {
        if (*static_cast<int *>(plx_list_get_current(list)) % 2 != 0) {
            ASSERT_TRUE(plx_list_delete_current(list, count_free));
        } else {
            plx_list_get_next(list);
        }
    }
    EXPECT_EQ(frees, 2);
    EXPECT_EQ(contents(list), (std::vector<int *>{&v[0], &v[2], &v[4]}));

    plx_list_goto_tail(list);
    // The tail 14 has no following node, so the cursor goes off the list and 12 becomes the tail.
    ASSERT_TRUE(plx_list_delete_current(list, nullptr));  // deleting the tail leaves the list
    EXPECT_EQ(plx_list_get_current(list), nullptr);
    EXPECT_EQ(list->tail->data, &v[2]);

    plx_list_goto_tail(list);
    // The cursor sat on the removed tail, so it ends off the list; count_free runs once for 12,
    // making 3.
    ASSERT_TRUE(plx_list_delete_last(list, count_free));
    EXPECT_EQ(plx_list_get_current(list), nullptr);
    EXPECT_EQ(frees, 3);
    EXPECT_EQ(contents(list), (std::vector<int *>{&v[0]}));
    ASSERT_TRUE(plx_list_delete_last(list, nullptr));
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    for (int &x : v) ASSERT_TRUE(plx_list_insert_first(list, &x));
    // All five values inserted above are released: 3 + 5 = 8.
    plx_list_delete_all(list, count_free);
    EXPECT_EQ(frees, 8);
    EXPECT_EQ(plx_list_get_size(list), 0u);
    ASSERT_TRUE(plx_list_insert_first(list, &v[0]));  // still usable
    plx_list_free(list, count_free);
    EXPECT_EQ(frees, 9);
}

TEST(List, SortIsStableAndReverseKeepsTheCursorNode)
{
    std::mt19937 rng(7);
    // The sizes include the empty and single-node lists and sizes just below, on and above powers
    // of two.
    for (int n : {0, 1, 2, 3, 5, 8, 17, 64, 129}) {
        std::vector<Keyed> items(n);
        // There are only five distinct keys, so long lists have many ties and stability shows.
        for (int i = 0; i < n; ++i) items[i] = {static_cast<int>(rng() % 5), i};
        Plx_List list;
        plx_list_form(&list);
        std::vector<Keyed *> expected;
        for (Keyed &k : items) {
            ASSERT_TRUE(plx_list_insert_last(&list, &k));
            expected.push_back(&k);
        }
        // An empty list has no position to go to, so the cursor stays null there.
        ASSERT_TRUE(n == 0 || plx_list_goto_pos(&list, static_cast<uint32_t>(n / 2)));
        void *cursor = plx_list_get_current(&list);
        ASSERT_TRUE(plx_list_sort_ascending(&list, by_key));
        std::stable_sort(expected.begin(), expected.end(), [](const Keyed *a, const Keyed *b) { return a->key < b->key; });
        EXPECT_EQ(contents<Keyed>(&list), expected) << n;
        // The cursor follows its node, not its position: the same data is current after the sort.
        EXPECT_EQ(plx_list_get_current(&list), cursor);

        plx_list_reverse(&list);
        EXPECT_EQ(contents<Keyed>(&list), std::vector<Keyed *>(expected.rbegin(), expected.rend()));
        EXPECT_EQ(plx_list_get_current(&list), cursor);
        plx_list_free(&list, nullptr);
    }
    EXPECT_TRUE(fails_with(plx_list_sort_ascending(nullptr, by_key), PLX_ERROR_ILLEGAL_ARGUMENT));
}

namespace {
// A value of 2 lets two copies succeed; the third call returns null.
int copies_left = 0;  // copies allowed before the copy function reports failure
void *copy_int(const void *p)
{
    // This is a post-decrement: with 2, the calls see 2 and 1 and succeed, then see 0 and fail.
    if (copies_left-- <= 0) return nullptr;
    int *q = static_cast<int *>(std::malloc(sizeof(int)));
    if (q != nullptr) *q = *static_cast<const int *>(p);
    return q;
}
}  // namespace

TEST(List, CopiesShareOrDuplicateDataAndFailCleanly)
{
    int v[3] = {1, 2, 3};
    Plx_List list;
    plx_list_form(&list);
    for (int &x : v) plx_list_insert_last(&list, &x);
    plx_list_goto_pos(&list, 1);
    // A null destination asks for a new heap list, and a null copy function makes the copy share
    // the same data pointers, so the two contents compare equal pointer for pointer.
    Plx_List *shared = plx_list_copy(&list, nullptr, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(contents(shared), contents(&list));
    EXPECT_EQ(plx_list_get_current(shared), &v[1]);  // cursor at the same position
    plx_list_free(shared, nullptr);

    copies_left = 3;
    Plx_List deep;
    ASSERT_EQ(plx_list_copy(&list, &deep, copy_int, std::free), &deep);
    std::vector<int *> d = contents(&deep);
    ASSERT_EQ(d.size(), 3u);
    // A deep copy gives new addresses that hold the same values.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(d[i] != &v[i] && *d[i] == v[i]) << i;
    EXPECT_EQ(*static_cast<int *>(plx_list_get_current(&deep)), 2);
    plx_list_free(&deep, std::free);

    // The third copy fails: the two made are released (LeakSanitizer checks) and the
    // destination keeps what it held.
    copies_left = 2;
    Plx_List untouched;
    plx_list_form(&untouched);
    plx_list_insert_first(&untouched, &v[0]);
    // This is a bitwise snapshot of the record, so the head pointer can be compared after the
    // failed copy.
    Plx_List before = untouched;
    EXPECT_TRUE(fails_with(plx_list_copy(&list, &untouched, copy_int, std::free), PLX_ERROR_CALLEE));
    EXPECT_EQ(untouched.head, before.head);
    EXPECT_EQ(untouched.size, 1u);
    plx_list_free(&untouched, nullptr);
    plx_list_free(&list, nullptr);
}
