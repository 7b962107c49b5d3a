/*
 * Checks how views share, own and move tensor data: host views (CpuView), device views (DnnView)
 * and blob lists (SequenceView). A test creates an instance, directly or through DnnSetup, gives
 * one view content with calls such as allocate, setTensor or sharedFrom, and then links other
 * views to it by copying, readonlyFrom, replicaFrom or transferFrom. The outcome is read back
 * through view states, buffer identity, ownership, values and exact error texts. Many steps depend
 * on earlier ones in the same test, because views of one buffer affect each other: a mutable get()
 * takes primary ownership, and transferFrom a MAIN view resets its source.
 */
#include <gtest/gtest.h>

#include "core/graph/blob.h"
#include "graph_test_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace test {
namespace {

using core::blob::CpuBuffer;
using core::blob::CpuView;
using core::blob::DnnView;
using core::blob::SequenceView;
using core::blob::View;
using core::blob::ViewState;
using Shape = TensorUtil::Shape;
namespace pm = Util::Protobufmodel;

TEST(View, IdsAndText) {
    auto instance = TovraInstance::create();
    // Both views get the same name on purpose: the id adds a part after "#" that keeps them apart,
    // while a copy keeps the id of its source.
    CpuView a(instance, "x_cpu"), b(instance, "x_cpu");
    EXPECT_NE(a.getViewId(), b.getViewId());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.getViewId().rfind("x_cpu#", 0), 0u);
    CpuView copy(a);
    EXPECT_EQ(copy.getViewId(), a.getViewId());
    // The qualified call selects the base class text, which has neither shape nor buffer; the
    // state is NONE because nothing has been allocated yet.
    EXPECT_EQ(a.View::toString(), "id:" + a.getViewId() + " state:NONE");
    EXPECT_EQ(core::blob::ViewStateToString(static_cast<ViewState>(7)), "");
    a.allocate(pm::FLOAT, Shape({2}));
    EXPECT_EQ(a.toString(), "CpuView<id:" + a.getViewId() + " state:MAIN shape:" + Shape({2}).toString() +
                                " datatype:FLOAT buf:" + a.getBuffer()->toString() + ">");
}

// A copy shares the buffers but takes its own copy of the tensor already
// built, so writing through one view's tensor leaves the other's values alone.
TEST(CpuView, CopyTakesItsOwnCopyOfTheTensor) {
    auto instance = TovraInstance::create();
    CpuView a(instance, "a_cpu");
    a.allocate(pm::FLOAT, Shape({3}));
    // The tensor has to be built and filled before the copies are made, as a copy can duplicate
    // only a tensor that already exists.
    Tensor& original = a.get();
    for (unsigned i = 0; i < 3; ++i)
        original[i] = float(i + 1);
    CpuView copied(a);
    CpuView assigned(instance, "other_cpu");
    assigned = a;
    // Runs the same checks on copy construction and on copy assignment over a view that had its
    // own name.
    for (CpuView* view : {&copied, &assigned}) {
        EXPECT_EQ(view->getBuffer(), a.getBuffer());
        Tensor& mine = view->get();
        EXPECT_NE(mine.data.get(), original.data.get());
        EXPECT_EQ(std::vector<float>(mine.data.get(), mine.data.get() + 3), (std::vector<float>{1, 2, 3}));
        // The first pass writes -9 through copied, yet the second pass must still read 1, 2, 3
        // through assigned, although both hold the same buffer.
        mine[0] = -9.0f;
    }
    EXPECT_EQ(std::vector<float>(original.data.get(), original.data.get() + 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(copied.get()[0], -9.0f);
}

// A buffer knows its primary owner by the view's id: copies of that view
// answer as it does, a view that writes the shared buffer takes ownership
// from all of them, and a borrow stays current while its master owns.
TEST(CpuView, PrimaryOwnerFollowsTheIdAcrossCopies) {
    auto instance = TovraInstance::create();
    CpuView a(instance, "a_cpu");
    a.allocate(pm::FLOAT, Shape({4}));
    // The mutable get() is what makes this view the primary owner; allocate alone does not.
    a.get();
    CpuView copy(a);
    CpuView borrow(instance, "r_cpu");
    borrow.readonlyFrom(a);
    CpuView other(instance, "o_cpu");
    // Sharing registers a second MAIN-style user of the buffer under its own id but leaves the
    // ownership where it was, until other.get() below.
    other.sharedFrom(a, pm::FLOAT, Shape({4}));
    EXPECT_TRUE(copy.hasActiveBuffer());
    EXPECT_FALSE(other.hasActiveBuffer());
    other.get();
    EXPECT_EQ(a.getBuffer()->getPrimaryOwnerViewId(), other.getViewId());
    for (const CpuView* view : {&a, &copy, &borrow})
        EXPECT_FALSE(view->hasActiveBuffer());
    // Only the copy is touched here, but it carries a's id, so a becomes current again too, and
    // with it the borrow whose master is a.
    copy.get();
    EXPECT_EQ(a.getBuffer()->getPrimaryOwnerViewId(), a.getViewId());
    for (const CpuView* view : {&a, &copy, &borrow})
        EXPECT_TRUE(view->hasActiveBuffer());
    EXPECT_FALSE(other.hasActiveBuffer());
    EXPECT_EQ(core::blob::Buffer(8).getPrimaryOwnerViewId(), "");
    EXPECT_EQ(a.getMainViewId(), "");
}

TEST(CpuView, StateTable) {
    auto instance = TovraInstance::create();
    CpuView main(instance, "m_cpu");
    main.allocate(pm::FLOAT, Shape({2, 3}));
    EXPECT_EQ(main.getState(), core::blob::MAIN);
    EXPECT_FALSE(main.hasActiveBuffer());  // not yet its buffer's primary owner
    main.get()[0] = 42.0f;
    EXPECT_TRUE(main.hasActiveBuffer());

    // A borrow under another shape of the same count shares the buffer.
    CpuView borrow(instance, "b_cpu");
    // Shapes 2x3 and 3x2 both hold 6 elements, so no data needs to move; the 4-element shape tried
    // below is refused.
    borrow.readonlyFrom(main, pm::FLOAT, Shape({3, 2}));
    EXPECT_EQ(borrow.getState(), core::blob::READONLY);
    EXPECT_EQ(borrow.getMainViewId(), main.getViewId());
    EXPECT_EQ(borrow.getBuffer(), main.getBuffer());
    EXPECT_TRUE(borrow.hasActiveBuffer());
    EXPECT_EQ(errorText([&] { borrow.get(); }), "cannot get tensor for non main view");
    // The cast selects the const get(), which a READONLY view allows, whereas the mutable one
    // above throws.
    EXPECT_EQ(static_cast<const CpuView&>(borrow).get().shape, Shape({3, 2}));
    EXPECT_EQ(errorText([&] { CpuView(instance, "c").readonlyFrom(main, pm::FLOAT, Shape({4})); }),
              "cannot share buffer with different length");

    // Copy on write: the borrower gets its own buffer with the same content.
    borrow.transferFrom(borrow);
    EXPECT_EQ(borrow.getState(), core::blob::MAIN);
    EXPECT_NE(borrow.getBuffer(), main.getBuffer());
    EXPECT_EQ(borrow.get()[0], 42.0f);
    // The borrower has left the shared buffer, so only main is still registered there.
    EXPECT_EQ(main.getBuffer()->getOwnerViewCount(), 1u);

    // Moving a MAIN view's value: this view takes the buffer, the source is reset.
    CpuView mover(instance, "mv_cpu");
    // The id is saved as text because main is reset by the transfer and can no longer be asked for
    // its buffer.
    std::string original = main.getBuffer()->getId();
    mover.transferFrom(main);
    EXPECT_EQ(mover.getBuffer()->getId(), original);
    EXPECT_EQ(main.getState(), core::blob::NONE);
    EXPECT_FALSE(main.hasActiveBuffer());

    // allocate keeps a long enough buffer, replaces a short one.
    mover.allocate(pm::FLOAT, Shape({2}));
    EXPECT_EQ(mover.getBuffer()->getId(), original);
    mover.allocate(pm::FLOAT, Shape({100}));
    EXPECT_NE(mover.getBuffer()->getId(), original);

    EXPECT_EQ(errorText([&] { mover.convertReplcaToMain(); }),
              "cannot convert main state from any state except replica");
    EXPECT_EQ(errorText([&] { CpuView(instance, "r").replicaFrom(mover); }), "cannot replication with cpu view");
    // A view that was never allocated is in state NONE, so it cannot act as a master.
    EXPECT_EQ(errorText([&] { CpuView(instance, "r").readonlyFrom(CpuView(instance, "n")); }),
              "cannot create readonly view from non main view");
    std::shared_ptr<core::blob::Buffer> none;
    EXPECT_EQ(errorText([&] { CpuView(instance, "s").sharedFrom(none, pm::FLOAT, Shape({1})); }),
              "cannot share buffer with non cpu buffer");
}

TEST(CpuView, UnregistersWhenDestroyed) {
    auto instance = TovraInstance::create();
    auto buffer = std::make_shared<CpuBuffer>(16);
    std::shared_ptr<core::blob::Buffer> base = buffer;
    {
        CpuView v(instance, "t_cpu");
        v.sharedFrom(base, pm::FLOAT, Shape({4}));
        CpuView copy(v);  // same id: the registration stays while one lives
        EXPECT_EQ(buffer->getOwnerViewCount(), 1u);
    }
    // The two local pointers keep the buffer alive beyond the views, so the count can still be
    // read after the last view with that id is gone.
    EXPECT_EQ(buffer->getOwnerViewCount(), 0u);
}

TEST(DnnView, AllocationAndSizes) {
    for (bool fp16 : {false, true}) {
        DnnSetup dnn(fp16);
        DnnView v(dnn.instance, "d_dnn");
        EXPECT_EQ(v.getRequestedBytes(), 0u);
        v.allocate(pm::FLOAT, Shape({10}));
        // The device precision decides the size, not the FLOAT datatype: 10 elements take 2 bytes
        // each under fp16, 4 otherwise.
        EXPECT_EQ(v.getRequestedBytes(), fp16 ? 20u : 40u);
        std::string first = v.getBuffer()->getId();
        v.allocate(pm::FLOAT, Shape({10}));
        EXPECT_EQ(v.getBuffer()->getId(), first);
        EXPECT_EQ(dnn.module->counters.createMemoryFromBuffer, 1);
        // The element count is still 10, but a device buffer is tied to its shape and gets
        // replaced, unlike a CpuView buffer, which is kept when long enough.
        v.allocate(pm::FLOAT, Shape({2, 5}));
        EXPECT_NE(v.getBuffer()->getId(), first);
        EXPECT_EQ(errorText([&] { v.allocate(pm::FLOAT, Shape({0, 3})); }), "unsupport view state");
        // The refused allocation must leave the previous shape in place.
        EXPECT_EQ(v.getShape(), Shape({2, 5}));
    }
}

TEST(DnnView, ReadonlyUnderAnotherShapeCopiesOnTheDevice) {
    DnnSetup dnn;
    DnnView src(dnn.instance, "s_dnn");
    src.setTensor(makeTensor(Shape({2, 3}), {1, 2, 3, 4, 5, 6}, dnn.instance), pm::FLOAT, Shape({2, 3}));
    DnnView same(dnn.instance, "a_dnn"), other(dnn.instance, "b_dnn");
    same.readonlyFrom(src, pm::FLOAT, Shape({2, 3}));
    EXPECT_EQ(same.getBuffer(), src.getBuffer());
    other.readonlyFrom(src, pm::FLOAT, Shape({3, 2}));
    EXPECT_NE(other.getBuffer(), src.getBuffer());
    // Since the data was copied into a buffer of its own, this view names itself as its main view
    // instead of src.
    EXPECT_EQ(other.getMainViewId(), other.getViewId());
    EXPECT_TRUE(other.hasActiveBuffer());
    // Counts one copy for two borrows: the one with the same shape shared the buffer.
    EXPECT_EQ(dnn.module->counters.copy, 1);
    EXPECT_EQ(dnn.module->read(static_cast<const DnnView&>(other).get().memory), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(errorText([&] { DnnView(dnn.instance, "c").readonlyFrom(src, pm::FLOAT, Shape({4, 2})); }),
              "cannot share buffer with different length");
    EXPECT_THROW(same.readonlyFrom(std::shared_ptr<core::blob::Buffer>(), pm::FLOAT, Shape({1})),
                 Util::Exceptions::TovraUnimplemented);
}

// Transfers compare whole elements with each buffer's capacity: a buffer one
// element short is refused instead of over-run.
TEST(View, TransferRefusesBuffersShorterThanTheShape) {
    DnnSetup dnn;
    for (unsigned n : {1u, 5u, 7u, 9u}) {
        DnnView device(dnn.instance, "d_dnn");
        std::vector<float> data(n, 1.0f);
        device.setTensor(makeTensor(Shape({n}), data, dnn.instance), pm::FLOAT, Shape({n}));
        CpuView host(dnn.instance, "h_cpu");
        // One element short: n = 5 gives 16 bytes where the shape needs 20, and n = 1 gives an
        // empty buffer.
        std::shared_ptr<core::blob::Buffer> shortBuffer = std::make_shared<CpuBuffer>((n - 1) * 4);
        // sharedFrom accepts the short buffer without complaint, so the size check rests with the
        // transfer, in both directions.
        host.sharedFrom(shortBuffer, pm::FLOAT, Shape({n}));
        EXPECT_EQ(errorText([&] { View::transfer(host, device); }), "insufficient buffer size (CPU <- DNN)")
            << n;
        EXPECT_EQ(errorText([&] { View::transfer(device, host); }), "insufficient buffer size (DNN <- CPU)")
            << n;
    }
    // No dump was counted, so the refusal comes before any download from the device.
    EXPECT_EQ(dnn.module->counters.dump, 0);
}

TEST(View, DownloadOfUnwrittenMemoryIsRefused) {
    DnnSetup dnn;
    DnnView device(dnn.instance, "d_dnn");
    device.allocate(pm::FLOAT, Shape({4}));
    CpuView host(dnn.instance, "h_cpu");
    EXPECT_EQ(errorText([&] { host.transferFrom(device); }), "Cannot load dnn data.");
    // The failure comes after the target has become MAIN but before the source is reset, so the
    // device view keeps its state.
    EXPECT_EQ(host.getState(), core::blob::MAIN);
    EXPECT_EQ(device.getState(), core::blob::MAIN);
    EXPECT_EQ(errorText([&] { View::transfer(host, host); }), "unsupported transfer view type");
}

TEST(View, Fp16RoundTripThroughTheDevice) {
    DnnSetup dnn(true);
    CpuView host(dnn.instance, "h_cpu");
    // These three values are exactly representable in half precision, so the round trip can be
    // compared for equality.
    host.setTensor(makeTensor(Shape({3}), {0.5f, -1.25f, 1000.0f}, dnn.instance), pm::FLOAT, Shape({3}));
    DnnView device(dnn.instance, "d_dnn");
    device.transferFrom(host);
    // A transfer moves the value, which resets the host view; replicaFrom below leaves the device
    // view as the main one.
    EXPECT_EQ(host.getState(), core::blob::NONE);
    // Three elements of 2 bytes each.
    EXPECT_EQ(device.getBuffer()->getLength(), 6u);
    CpuView back(dnn.instance, "b_cpu");
    back.replicaFrom(device);
    EXPECT_EQ(back.getState(), core::blob::REPLICA);
    EXPECT_EQ(back.getMainViewId(), device.getViewId());
    EXPECT_EQ(values(static_cast<const CpuView&>(back).get()), (std::vector<float>{0.5f, -1.25f, 1000.0f}));
}

TEST(SequenceView, ListsAndText) {
    auto instance = TovraInstance::create();
    SequenceView sq(instance, "s_sq");
    sq.allocate(pm::FLOAT, Shape(), {});
    EXPECT_EQ(sq.toString().find("element_shapes"), std::string::npos);
    auto a = std::make_shared<core::Blob>("a", instance);
    sq.get().push_back(a);
    SequenceView borrow(instance, "t_sq");
    borrow.readonlyFrom(sq);
    // Added after the borrow was taken: the borrower must see two entries, which shows that it
    // shares the list and holds no snapshot.
    sq.get().push_back(std::make_shared<core::Blob>("b", instance));
    EXPECT_EQ(static_cast<const SequenceView&>(borrow).get().size(), 2u);
    EXPECT_NE(sq.toString().find(" blobs:<a,b>"), std::string::npos);
    EXPECT_EQ(errorText([&] { borrow.readonlyFrom(CpuView(instance, "c")); }),
              "cannot share buffer with non sequence view");
    EXPECT_THROW(sq.getBuffer(), Util::Exceptions::TovraUnimplemented);
    EXPECT_THROW(sq.getRequestedBytes(), Util::Exceptions::TovraUnimplemented);
}

}  // namespace
}  // namespace test
}  // namespace tovra
