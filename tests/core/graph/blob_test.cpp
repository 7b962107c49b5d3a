/*
 * Exercises Blob, which holds one value in a CPU view, a device view or a sequence of other blobs.
 * The non-const toTensor() and toDnnMemory() count as writes and make their side the master, while
 * the same calls through a const Blob only read and at most make a replica on the other side. For
 * that reason the tests go through a const reference, or cast to one, whenever they want to look
 * at a value without changing its state. Transfers are proved by the accelerator module's load and
 * dump counters. Later tests cover commit checks, references, stamps, sequences and the view state
 * after each operation.
 */
#include <gtest/gtest.h>

#include "core/graph/blob.h"
#include "graph_test_util.h"
#include "util/exceptions.h"
#include "util/blob_data_source.h"
#include "util/memory_mapped_file.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace tovra {
namespace test {
namespace {

using core::Blob;
using Shape = TensorUtil::Shape;
namespace pm = Util::Protobufmodel;

// Settles type and shape but writes nothing, so the blob has no master yet and the caller decides
// which side is written first.
std::shared_ptr<Blob> floatBlob(const std::string& name, const Shape& shape, std::weak_ptr<TovraInstance> instance) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setDatatype(pm::FLOAT);
    blob->setShape(shape);
    return blob;
}

TEST(Blob, NewBlobHasNothing) {
    auto instance = TovraInstance::create();
    Blob blob("b", instance);
    EXPECT_FALSE(blob.hasData());
    EXPECT_FALSE(blob.isRemoved());
    EXPECT_FALSE(blob.isUpdated());
    // With no master at all, masterHasBeenUpdated() answers true while isUpdated() answers false,
    // so one cannot stand in for the other.
    EXPECT_TRUE(blob.masterHasBeenUpdated());
    EXPECT_TRUE(blob.shapeIsUnsettled());
    EXPECT_EQ(blob.getUpdateCount(), 0);
    // The const reference selects the reading overload, which cannot create a value and so has to
    // fail while the shape is unsettled.
    const Blob& reader = blob;
    EXPECT_THROW(reader.toTensor(), Util::Exceptions::TovraUnsettledShape);
    const std::string text = blob.toString();
    // What follows each '#' in a view id is not predictable, so the text is checked in pieces
    // around it. Searching backwards from position 0 finds the prefix only if the text starts with
    // it.
    EXPECT_EQ(text.rfind("BLOB<name:b shape:" + Shape().toString() + " cpu_view:CpuView<id:b_cpu#", 0), 0u);
    EXPECT_NE(text.find(" state:NONE> dnn_view:DnnView<id:b_dnn#"), std::string::npos);
    EXPECT_NE(text.find(" state:NONE> sequence_view:SequenceView<id:b_sq#"), std::string::npos);
    // 13 is the length of " state:NONE>>", which makes this an ends-with check.
    EXPECT_EQ(text.substr(text.size() - 13), " state:NONE>>");
}

// Reads of an unchanged blob move nothing; each write makes the replica stale.
TEST(Blob, ReplicasFollowTheMaster) {
    DnnSetup dnn;
    auto blob = floatBlob("x", Shape({2, 2}), dnn.instance);
    blob->setTensorToDnn(makeTensor(Shape({2, 2}), {1, -2, 3, -4}, dnn.instance));
    const Blob& reader = *blob;
    EXPECT_EQ(values(reader.toTensor()), (std::vector<float>{1, -2, 3, -4}));
    // The first read left a CPU replica, so this one must not download again and dump stays at 1.
    reader.toTensor();
    EXPECT_EQ(dnn.module->counters.dump, 1);
    // The result is dropped on purpose: the non-const call alone counts as a write, makes the CPU
    // replica stale and takes dump from 1 to 2 at the next read.
    blob->toDnnMemory();  // a write on the device
    reader.toTensor();
    EXPECT_EQ(dnn.module->counters.dump, 2);

    // And the other way: a CPU master gets one device replica.
    auto host = floatBlob("y", Shape({3}), dnn.instance);
    host->setTensor(makeTensor(Shape({3}), {1, 2, 3}, dnn.instance));
    const Blob& hostReader = *host;
    hostReader.toDnnMemory();
    hostReader.toDnnMemory();
    EXPECT_EQ(dnn.module->counters.load, 2);  // setTensorToDnn above and this replica
    EXPECT_TRUE(host->secondalyViewIsDnn());
    // The assignment goes through the non-const overload, which makes the device replica stale.
    // The next const toDnnMemory() has to upload again, raising load from 2 to 3, and the device
    // then sees 10 in the first place.
    host->toTensor()[0] = 10.0f;  // write on the CPU
    EXPECT_EQ(dnn.module->read(hostReader.toDnnMemory().memory), (std::vector<float>{10, 2, 3}));
    EXPECT_EQ(dnn.module->counters.load, 3);
}

// A layer may read its inputs from the pool's tasks: concurrent reads of one
// blob, a device master or a read-only alias, make one replica and each
// returns the whole tensor.
TEST(Blob, ConcurrentReadsMakeOneReplicaAndSeeTheWholeTensor) {
    DnnSetup dnn;
    const Shape shape({4, 16});
    std::vector<float> expected(64);
    // The values run from -20 to 43 with no two alike, so a tensor that is only partly filled
    // cannot pass the comparison.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = float(i) - 20.0f;
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // Fresh blobs each round, because only the first read of a blob makes a replica and that
        // is the moment the threads have to meet.
        auto device = floatBlob("x", shape, dnn.instance);
        device->setTensorToDnn(makeTensor(shape, expected, dnn.instance));
        auto source = floatBlob("s", shape, dnn.instance);
        source->setTensor(makeTensor(shape, expected, dnn.instance));
        auto alias = floatBlob("a", shape, dnn.instance);
        alias->referenceFrom(source);
        // Taken after the setup so that only the readers' downloads are counted. The expected
        // difference is 1 for eight threads: the device blob needs one dump, and the alias reads a
        // source already on the CPU.
        const int dumps = dnn.module->counters.dump;
        // The threads only count mismatches; the expectations run on the main thread once every
        // reader has been joined.
        std::atomic<int> started{0}, wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t)
            readers.emplace_back([&] {
                // All readers start together, so that their first reads meet.
                ++started;
                while (started.load() < kThreads) std::this_thread::yield();
                for (const Blob* blob : {device.get(), alias.get()}) {
                    const Tensor& tensor = blob->toTensor();
                    if (tensor.shape != shape || values(tensor) != expected) ++wrong;
                }
            });
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        EXPECT_EQ(dnn.module->counters.dump - dumps, 1) << "round " << round;
    }
}

TEST(Blob, ConstantBlobRefusesWriters) {
    DnnSetup dnn;
    auto blob = floatBlob("w", Shape({2}), dnn.instance);
    // The data has to go in before setConstantMode(), since every writer is refused afterwards.
    blob->setTensor(makeTensor(Shape({2}), {5, 6}, dnn.instance));
    blob->setConstantMode();
    const char* expected = "Blob(w): Cannot update const blob.";
    // Even a call that ignores the returned tensor is refused, because asking for writable access
    // is already a write. The const reads further down still work.
    EXPECT_EQ(errorText([&] { blob->toTensor(); }), expected);
    EXPECT_EQ(errorText([&] { blob->toDnnMemory(); }), expected);
    EXPECT_EQ(errorText([&] { blob->setTensor(makeTensor(Shape({2}), {1, 1}, dnn.instance)); }), expected);
    const Blob& reader = *blob;
    EXPECT_EQ(values(reader.toTensor()), (std::vector<float>{5, 6}));
    reader.toDnnMemory();
    EXPECT_EQ(dnn.module->counters.loadWeight, 1);  // constants go up as weights
}

TEST(Blob, SetTensorChecksShapeAndCopies) {
    auto instance = TovraInstance::create();
    auto blob = floatBlob("x", Shape({2, 2}), instance);
    // The shapes must be equal, not just hold the same number of elements: {4} and {2, 2} both
    // hold four and are still refused.
    EXPECT_EQ(errorText([&] { blob->setTensor(makeTensor(Shape({4}), {1, 2, 3, 4}, instance)); }),
              "Blob(x): Shape is mismatch at Blob::setTensor(). expected_shape is " + Shape({2, 2}).toString() +
                  ", but actual_shape is " + Shape({4}).toString());
    Tensor source = makeTensor(Shape({2, 2}), {1, 2, 3, 4}, instance);
    blob->setTensor(source);
    source[0] = 99.0f;  // a copy was taken
    blob->commit();
    const Blob& reader = *blob;
    EXPECT_EQ(values(reader.toTensor()), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(blob->hasData());
}

// Device memory that was never written falls back to a fresh CPU master;
// a real download failure reaches the caller.
TEST(Blob, WritableToTensorFallsBackOnlyForUnwrittenMemory) {
    DnnSetup dnn;
    auto fresh = floatBlob("f", Shape({4}), dnn.instance);
    fresh->toDnnMemory();  // allocated, never written
    EXPECT_NO_THROW(fresh->toTensor());
    EXPECT_TRUE(fresh->primaryViewIsCpu());
    EXPECT_FALSE(fresh->primaryViewIsDnn());

    auto lost = floatBlob("l", Shape({4}), dnn.instance);
    lost->setTensorToDnn(makeTensor(Shape({4}), {1, 2, 3, 4}, dnn.instance));
    // The handle is fetched through a const reference, so asking for it is no write. Destroying
    // the memory behind the blob's back then leaves it marked as written but impossible to
    // download, and toTensor() must pass that failure on instead of returning a blank tensor.
    dnn.module->destroyMemory(static_cast<const Blob&>(*lost).toDnnMemory().memory);
    EXPECT_EQ(errorText([&] { lost->toTensor(); }), "Cannot load dnn data.");
}

TEST(Blob, CommitChecks) {
    DnnSetup dnn;
    // One preparation of a float blob of shape {2} and the text commit() must then fail with; "no
    // error" is what errorText() gives when nothing is thrown.
    struct Case {
        const char* name;
        std::function<void(Blob&)> setup;
        std::string error;
    };
    // "no view" leaves the blob as floatBlob() made it, with a type and shape but no master, and
    // commit() refuses that. An empty shape is accepted without any view being written, and a
    // sequence without shapes is as unsettled as a plain blob without one.
    const std::vector<Case> cases = {
        {"unsettled", [](Blob& b) { b.resetShape(); }, "Blob(b): blob shape is unsettled."},
        {"no view", [](Blob&) {}, "Blob(b): Invalid blob backend."},
        {"empty shape", [](Blob& b) { b.setEmpty(Shape({0, 2})); }, "no error"},
        {"cpu master", [](Blob& b) { b.toTensor(); }, "no error"},
        {"dnn master", [](Blob& b) { b.toDnnMemory(); }, "no error"},
        {"sequence without shapes", [](Blob& b) { b.setSequence(); }, "Blob(b): blob shape is unsettled."},
        {"sequence too short",
         [&](Blob& b) {
             // Two element shapes are announced but only one blob is pushed, so the lengths 2 and
             // 1 disagree at commit.
             b.setSequence({Shape({1}), Shape({2})});
             auto e = floatBlob("e", Shape({1}), dnn.instance);
             b.pushBlobIntoSequence(e);
         },
         "invalid internal sequence length."},
        {"sequence element shape",
         [&](Blob& b) {
             // The lengths agree here, so the check gets as far as the element itself: {3} was
             // announced and {1} was pushed.
             b.setSequence({Shape({3})});
             b.pushBlobIntoSequence(floatBlob("e", Shape({1}), dnn.instance));
         },
         "invalid internal sequence element blob shape."},
        {"sequence", [&](Blob& b) {
             b.setSequence({Shape({1})});
             b.pushBlobIntoSequence(floatBlob("e", Shape({1}), dnn.instance));
         },
         "no error"},
    };
    for (const Case& c : cases) {
        auto blob = floatBlob("b", Shape({2}), dnn.instance);
        c.setup(*blob);
        EXPECT_EQ(errorText([&] { blob->commit(); }), c.error) << c.name;
        // A commit that throws must leave the blob not updated, so the flag has to follow the
        // expected outcome in every case.
        EXPECT_EQ(blob->isUpdated(), c.error == "no error") << c.name;
    }
    // Commit of a device master marks its memory written, so the CPU can read it.
    auto device = floatBlob("d", Shape({2}), dnn.instance);
    // This call alone only allocates; the updated flag tested below comes from commit().
    device->toDnnMemory();
    device->commit();
    EXPECT_TRUE(static_cast<const Blob&>(*device).toDnnMemory().updated);
}

TEST(Blob, ReferencesAndReuse) {
    auto instance = TovraInstance::create();
    auto source = floatBlob("src", Shape({2, 3}), instance);
    source->setTensor(makeTensor(Shape({2, 3}), {1, 2, 3, 4, 5, 6}, instance));
    source->setConstantMode();
    // The alias is given neither type nor shape: the type and constness checked below come from
    // the source.
    auto alias = std::make_shared<Blob>("alias", instance);
    alias->referenceFrom(source);
    EXPECT_TRUE(alias->isConstant());
    EXPECT_EQ(alias->getDatatype(), pm::FLOAT);
    EXPECT_EQ(alias->getReferenceName(), "src");
    EXPECT_NE(alias->toString().find(" ref:src>"), std::string::npos);
    alias->commit();
    EXPECT_EQ(values(static_cast<const Blob&>(*alias).toTensor()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The source keeps the names of the blobs that refer to it, so the link can be followed from
    // either end.
    EXPECT_EQ(core::AttorneyToBlobForGraph::getReferenceBlobNameSet(*source), (std::set<std::string>{"alias"}));

    auto reshaped = floatBlob("r", Shape({3, 2}), instance);
    // The target keeps its own shape {3, 2} and takes the six values of the {2, 3} source.
    reshaped->copyReshapeFrom(source);
    EXPECT_EQ(static_cast<const Blob&>(*reshaped).toTensor().shape, Shape({3, 2}));

    auto a = floatBlob("a", Shape({4}), instance);
    auto b = floatBlob("b", Shape({4}), instance);
    // Both blobs get CPU memory of their own first, so isReuse() starts out with two separate
    // buffers to tell apart.
    a->toTensor();
    b->toTensor();
    EXPECT_FALSE(Blob::isReuse(a, b));
    core::AttorneyToBlobForBlobOptimizer::setSharedBlob(*b, *a);
    EXPECT_TRUE(Blob::isReuse(a, b));
    // A constant blob's memory may not be lent out, because a write through the borrower would
    // change the constant.
    EXPECT_EQ(errorText([&] { core::AttorneyToBlobForBlobOptimizer::setSharedBlob(*b, *source); }),
              "Blob(b): Cannot reuse constant blob.");
}

// Kept preparations trust an unchanged stamp instead of the shape, type and
// constness: every way of changing one of them must move it, to a value no
// other blob holds; writes that change none of them leave it.
TEST(Blob, StampMovesWithShapeTypeAndConstness) {
    auto instance = TovraInstance::create();
    auto source = floatBlob("src", Shape({4}), instance);
    source->setTensor(makeTensor(Shape({4}), {1, 2, 3, 4}, instance));
    source->setConstantMode();
    // `moves` tells whether the change must give the blob a new stamp.
    struct Case {
        const char* name;
        std::function<void(Blob&)> change;
        bool moves;
    };
    // Each case starts from a writable FLOAT blob of shape {2, 2}. The "same" and "unchanged"
    // cases set what is already there, so a setter that renews the stamp without comparing would
    // fail. The reshaped copy must move the stamp although the blob already has the source's type,
    // as it takes over constness too.
    const std::vector<Case> cases = {
        {"new shape", [](Blob& b) { b.setShape(Shape({2, 3})); }, true},
        {"same shape", [](Blob& b) { b.setShape(Shape({2, 2})); }, false},
        {"shape reset", [](Blob& b) { b.resetShape(); }, true},
        {"empty shape", [](Blob& b) { b.setEmpty(Shape({0, 2})); }, true},
        {"new type", [](Blob& b) { b.setDatatype(pm::INT64); }, true},
        {"same type", [](Blob& b) { b.setDatatype(pm::FLOAT); }, false},
        {"made constant", [](Blob& b) { b.setConstantMode(); }, true},
        {"constness by the graph", [](Blob& b) { core::AttorneyToBlobForGraph::setIsConstant(b, true); }, true},
        {"constness unchanged", [](Blob& b) { core::AttorneyToBlobForGraph::setIsConstant(b, false); }, false},
        {"reference", [&](Blob& b) { b.referenceFrom(source); }, true},
        {"reshaped copy of a constant", [&](Blob& b) { b.copyReshapeFrom(source); }, true},
        {"data written", [&](Blob& b) { b.setTensor(makeTensor(Shape({2, 2}), {1, 2, 3, 4}, instance)); }, false},
        {"data reset", [](Blob& b) { b.resetData(); }, false},
    };
    // Gathers every stamp met so far; insert() reports false for a value already held, which is
    // how a stamp shared by two blobs shows up. The source's stamp goes in first, so that a
    // reference or copy that merely took it over would be caught.
    std::set<uint64_t> seen{source->getStamp()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = floatBlob("b", Shape({2, 2}), instance);
        const uint64_t before = blob->getStamp();
        EXPECT_TRUE(seen.insert(before).second);
        c.change(*blob);
        EXPECT_EQ(blob->getStamp() != before, c.moves);
        // An unmoved stamp is already in the set, so only moved ones can be checked for being new.
        if (c.moves) {
            EXPECT_TRUE(seen.insert(blob->getStamp()).second);
        }
    }
    // A constant blob made writable again moves it as well.
    auto weight = floatBlob("w", Shape({2}), instance);
    weight->setConstantMode();
    const uint64_t constantStamp = weight->getStamp();
    // resetData() also ends constness. The stamp moves for that reason, not for the lost data: on
    // the writable blob in the table the same call leaves it alone.
    weight->resetData();
    EXPECT_FALSE(weight->isConstant());
    EXPECT_NE(weight->getStamp(), constantStamp);
}

TEST(Blob, SequenceMembership) {
    auto instance = TovraInstance::create();
    auto sequence = std::make_shared<Blob>("seq", instance);
    sequence->setDatatype(pm::FLOAT);
    auto element = floatBlob("e", Shape({1}), instance);
    // Neither call turns a plain blob into a sequence by itself; setSequence() has to come first.
    EXPECT_EQ(errorText([&] { sequence->pushBlobIntoSequence(element); }), "Blob(seq): Blos is not sequence");
    EXPECT_EQ(errorText([&] { sequence->setEmptySequence(); }), "Blob(seq): blob is not sequence");
    sequence->setSequence({Shape({1})});
    auto other = std::make_shared<Blob>("i", instance);
    other->setDatatype(pm::INT64);
    EXPECT_EQ(errorText([&] { sequence->pushBlobIntoSequence(other); }),
              "Blob(seq): Blobs in sequence must have same datatype.");
    sequence->pushBlobIntoSequence(element);
    // The element records the sequence that holds it, in the same name set that references use.
    EXPECT_EQ(core::AttorneyToBlobForGraph::getReferenceBlobNameSet(*element), (std::set<std::string>{"seq"}));
    // The element answers with its shape, so the error can only come from the sequence, which has
    // no single shape to give.
    EXPECT_EQ(errorText([&] { element->getShape(); sequence->getShape(); }), "blob is sequence");
    // Dropping the sequence's data must also take its name off each element, or the element would
    // go on looking referenced.
    sequence->resetData();
    EXPECT_TRUE(core::AttorneyToBlobForGraph::getReferenceBlobNameSet(*element).empty());
    sequence->setSequence();
    // setSequence() without shapes leaves the length open and commit() would refuse it;
    // setEmptySequence() settles it at zero elements. Such a sequence still counts as having data.
    sequence->setEmptySequence();
    sequence->commit();
    EXPECT_TRUE(sequence->getSequence().empty());
    EXPECT_TRUE(sequence->hasData());
}

}  // namespace
}  // namespace test
}  // namespace tovra

namespace tovra {
namespace test {
namespace {

using core::blob::MAIN;
using core::blob::NONE;
using core::blob::READONLY;
using core::blob::REPLICA;
using core::blob::ViewState;

// Which view holds the value after each operation, from a blob whose master
// is on the CPU with a device replica, or on the device with a CPU replica.
TEST(Blob, StateTable) {
    DnnSetup dnn;
    const Shape shape({4});
    // The const read at the end adds a device replica and leaves the CPU as the master; dnnMaster
    // below is the mirror image.
    auto cpuMaster = [&]() {
        auto b = floatBlob("b", shape, dnn.instance);
        b->setTensor(makeTensor(shape, {1, 2, 3, 4}, dnn.instance));
        static_cast<const Blob&>(*b).toDnnMemory();
        return b;
    };
    auto dnnMaster = [&]() {
        auto b = floatBlob("b", shape, dnn.instance);
        b->setTensorToDnn(makeTensor(shape, {1, 2, 3, 4}, dnn.instance));
        static_cast<const Blob&>(*b).toTensor();
        return b;
    };
    // The source lives on the CPU only, so blobs that refer to it or share its memory end up with
    // the CPU side as their primary.
    auto source = floatBlob("src", shape, dnn.instance);
    source->setTensor(makeTensor(shape, {5, 6, 7, 8}, dnn.instance));
    // `fromCpu` picks the starting blob; `cpu` and `dnnState` are the states expected in its two
    // views after `apply`.
    struct Case {
        const char* op;
        bool fromCpu;
        std::function<void(Blob&)> apply;
        ViewState cpu, dnnState;
    };
    // Writing on the side that is already master leaves the other view a REPLICA, though a stale
    // one. Writing on the side that was the replica makes it MAIN and drops the old master to
    // NONE. So REPLICA alone does not promise a current value.
    const std::vector<Case> cases = {
        {"toTensor", true, [](Blob& b) { b.toTensor(); }, MAIN, REPLICA},
        {"toTensor", false, [](Blob& b) { b.toTensor(); }, MAIN, NONE},
        {"toDnnMemory", true, [](Blob& b) { b.toDnnMemory(); }, NONE, MAIN},
        {"toDnnMemory", false, [](Blob& b) { b.toDnnMemory(); }, REPLICA, MAIN},
        {"setTensor&&", false, [&](Blob& b) { b.setTensor(makeTensor(shape, {0, 0, 0, 0}, dnn.instance)); }, MAIN, NONE},
        {"setTensorToDnn", true, [&](Blob& b) { b.setTensorToDnn(makeTensor(shape, {0, 0, 0, 0}, dnn.instance)); },
         NONE, MAIN},
        {"resetData", true, [](Blob& b) { b.resetData(); }, NONE, NONE},
        {"referenceFrom", true, [&](Blob& b) { b.referenceFrom(source); }, READONLY, REPLICA},
        {"referenceFrom", false, [&](Blob& b) { b.referenceFrom(source); }, READONLY, NONE},
        {"setSharedBuffer cpu", false,
         [](Blob& b) {
             // 16 bytes is exactly the room that four floats of shape {4} need.
             core::AttorneyToBlobForBlobOptimizer::setSharedBuffer(b, std::make_shared<core::blob::CpuBuffer>(16));
         },
         MAIN, NONE},
        {"setSharedBlob", false, [&](Blob& b) { core::AttorneyToBlobForBlobOptimizer::setSharedBlob(b, *source); },
         MAIN, NONE},
        {"resetUpdate", true,
         [&](Blob& b) {
             // Two steps: the reference makes the CPU view READONLY, then resetUpdate() lets go of
             // it and leaves the device replica's state as it was.
             b.referenceFrom(source);
             b.resetUpdate();
         },
         NONE, REPLICA},
    };
    for (const Case& c : cases) {
        // A new blob for each case, so that no state carries over from the operation before.
        auto blob = c.fromCpu ? cpuMaster() : dnnMaster();
        c.apply(*blob);
        EXPECT_EQ(core::AttorneyToBlobForBlobOptimizer::getCpuView(*blob).getState(), c.cpu)
            << c.op << (c.fromCpu ? " from cpu" : " from dnn");
        EXPECT_EQ(core::AttorneyToBlobForBlobOptimizer::getDnnView(*blob).getState(), c.dnnState)
            << c.op << (c.fromCpu ? " from cpu" : " from dnn");
        // The blob answers from the states its views write into it.
        EXPECT_EQ(blob->primaryViewIsCpu(), c.cpu == MAIN || c.cpu == READONLY) << c.op;
        // READONLY counts as primary just as MAIN does: a referenced value is still the one to
        // read from. A REPLICA counts only as secondary.
        EXPECT_EQ(blob->primaryViewIsDnn(), c.dnnState == MAIN || c.dnnState == READONLY) << c.op;
        EXPECT_EQ(blob->secondalyViewIsDnn(), c.dnnState == REPLICA) << c.op;
    }
}

// A moved blob answers from its own views, and changes to them never reach
// the blob it was moved from, whose views are copied, not shared.
TEST(Blob, MovedBlobKeepsItsOwnViewStates) {
    auto instance = TovraInstance::create();
    auto first = floatBlob("b", Shape({2}), instance);
    first->setTensor(makeTensor(Shape({2}), {1, 2}, instance));
    Blob moved(std::move(*first));
    EXPECT_TRUE(moved.primaryViewIsCpu());
    moved.resetData();
    EXPECT_FALSE(moved.primaryViewIsCpu());
    // What state a moved-from blob is left in is not fixed here; the test only asks that the blob
    // and its own view give the same answer.
    EXPECT_EQ(first->primaryViewIsCpu(), core::AttorneyToBlobForBlobOptimizer::getCpuView(*first).isPrimary());
    moved.setSequence({Shape({1})});
    EXPECT_TRUE(moved.isSequence());
    EXPECT_FALSE(first->isSequence());
    // The other direction: resetting the moved-from blob must not reach the new one either.
    first->resetData();
    EXPECT_TRUE(moved.isSequence());
}

// The replica made for readers is promoted instead of transferring again.
TEST(Blob, PlannerTransfersPromoteFreshReplicas) {
    DnnSetup dnn;
    auto blob = floatBlob("w", Shape({2}), dnn.instance);
    blob->setTensor(makeTensor(Shape({2}), {1, 2}, dnn.instance));
    static_cast<const Blob&>(*blob).toDnnMemory();
    // Taken after the replica exists, so an unchanged count below proves that it was promoted and
    // not uploaded again.
    const int loads = dnn.module->counters.load;
    core::AttorneyToBlobForBlobOptimizer::transferToDnnView(*blob);
    EXPECT_EQ(dnn.module->counters.load, loads);
    EXPECT_TRUE(blob->primaryViewIsDnn());
    EXPECT_FALSE(blob->primaryViewIsCpu());
    // Makes a CPU replica of the device master, which the transfer back can then promote in turn.
    static_cast<const Blob&>(*blob).toTensor();
    core::AttorneyToBlobForBlobOptimizer::transferToCpuView(*blob);
    EXPECT_TRUE(blob->primaryViewIsCpu());
    EXPECT_EQ(values(static_cast<const Blob&>(*blob).toTensor()), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace test
}  // namespace tovra

namespace tovra {
namespace test {
namespace {

// The packed-weight path rebinds a weight view to converted floats.
TEST(Blob, WeightViewRebindsToConvertedFloats) {
    auto instance = TovraInstance::create();
    // Both arrays hold the same numbers, once as integers and once as floats, so the blob's value
    // must not change when its bytes are swapped.
    static const int32_t stored[] = {1, -2, 3};
    static const float converted[] = {1.0f, -2.0f, 3.0f};
    auto raw = Util::BlobDataSource::create(stored, sizeof stored, false);
    // Converted floats are read in place from a permanent mapping.
    const std::string path = ::testing::TempDir() + "converted_blob_weights.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(converted), sizeof converted);
    auto floats = Util::BlobDataSource::create(Util::MemoryMappedFile(filesystem::path(path)), true, std::nullopt);
    auto blob = std::make_shared<Blob>("w", instance);
    blob->setDatatype(pm::INT32);
    blob->setShape(Shape({3}));
    blob->setDataSource(raw->getView(0, sizeof stored), pm::PlainValues);
    blob->setConstantMode();
    blob->commit();
    core::blob::CpuView& view = core::AttorneyToBlobForBuilderOptimizer::getCpuView(*blob);
    // Stops the test if the view has no weight buffer, because the calls below work on that
    // buffer.
    ASSERT_TRUE(core::blob::AttorneyToCpuViewForBuilderOptimizer::getCpuWeightBuffer(view));
    core::blob::AttorneyToCpuViewForBuilderOptimizer::setConvertedDataSource(view, floats->getView(0, sizeof converted));
    EXPECT_EQ(view.getState(), core::blob::READONLY);
    EXPECT_EQ(view.getShape(), Shape({3}));
    // The type still reads INT32 although the bytes behind the view are now floats. Whether
    // conversion is needed therefore depends on the buffer's format and not on this type alone.
    EXPECT_EQ(view.getDataType(), pm::INT32);
    EXPECT_FALSE(core::blob::AttorneyToCpuViewForBuilderOptimizer::getCpuWeightBuffer(view)->isRequireConvert());
    EXPECT_EQ(values(static_cast<const Blob&>(*blob).toTensor()), (std::vector<float>{1, -2, 3}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
