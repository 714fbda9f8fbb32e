// The engine of one build against a straightforward reference model, through its native methods.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <functional>
#include <limits>

#include "reference.h"
#include "test_network.h"

// The weight import routines the library exports for native callers.
extern "C" int _nn_copyD2F(JNIEnv* env, jdoubleArray _src, float* dest, int len);
// The count passed is nInput without the bias, yet the source holds (nInput + 1) * nHid values:
// the Sharing test hands over 13 * 10 doubles with nInp 12 and expects the bias row to arrive too.
// Rows of the destination are nHidden plus _nn_calcPad(nHidden) floats apart. A return value of 1
// stands for a completed copy.
extern "C" int _nn_copyD2FPad(JNIEnv* env, jdoubleArray _src, float* dest, int nInp, int nHid);

namespace {

// Floats per vector, 4, 8 or 16. Expectations in this file hang on it in two ways: the row stride
// is rounded up to a multiple of it, and the record's arrays start at multiples of 4 * LANES bytes
// (16, 32 or 64).
constexpr int LANES = BPNET_LANES;
#if BPNET_FMA && !defined(_WIN32)
// Whether scalar a * b + c is rounded once (true) or twice (false). It is kept apart from
// BPNET_FMA because a Windows build can have that set while its scalar code still rounds twice, so
// ROUNDING carries both flags and the table tests use only this one.
constexpr bool FUSED_SCALARS = true;
#else
constexpr bool FUSED_SCALARS = false;
#endif
// The 16-lane builds sum in the order of the 8-lane ones, units past the last whole 8-lane vector
// in the tail's.
const ref::Rounding ROUNDING{LANES == 16 ? 8 : LANES, BPNET_FMA != 0, FUSED_SCALARS};

// Comparing bits is stricter than == in one way and looser in another: 0.0f and -0.0f differ, and
// a NaN equals a NaN with the same payload. The tests need both, since sums and inputs here can be
// NaN and since the sign of a zero must survive. memcpy reads the representation without breaking
// the aliasing rules.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Two float vectors holding a NaN at the same place would compare unequal with ==, so the
// whole-vector checks convert both sides first. The result also prints as integers in a failure
// message.
std::vector<uint32_t> bitsOf(const std::vector<float>& v) {
    std::vector<uint32_t> b;
    for (float f : v) b.push_back(bits(f));
    return b;
}

// The message streams a and b themselves, because two differing bit patterns are hard to read.
// Googletest evaluates the streamed part only when the comparison fails, so the arguments run once
// on success and a second time on failure.
#define EXPECT_SAME_FLOAT(a, b) EXPECT_EQ(bits(a), bits(b)) << (a) << " vs " << (b)

// The null environment and class show that the native needs neither: it answers from what was
// compiled in, without a JNI call.
TEST(Build, ReportsTheCodeOfItsRowInTheBuildTable) {
    EXPECT_EQ(Java_zelk_neuralnet_PlainBPNSSE_getInfo(nullptr, nullptr), BPNET_VARIANT_CODE);
}

// The pad is the smallest number that brings nHidden up to a multiple of LANES, which is (LANES -
// nHidden % LANES) % LANES. For 10 units that is 2 with 4 lanes (12) and 6 with 8 or 16 lanes
// (16). A size that is already a multiple, 0 included, gets no pad rather than a whole extra
// vector.
TEST(Record, PadMakesTheStrideAMultipleOfTheLaneCount) {
    const struct {
        int nHidden, pad4, pad8, pad16;
    } cases[] = {{0, 0, 0, 0},  {1, 3, 7, 15},  {3, 1, 5, 13},  {8, 0, 0, 8},   {10, 2, 6, 6},
                 {12, 0, 4, 4}, {13, 3, 3, 3},  {16, 0, 0, 0},  {17, 3, 7, 15}, {24, 0, 0, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(_nn_calcPad(c.nHidden), LANES == 4 ? c.pad4 : LANES == 8 ? c.pad8 : c.pad16)
            << "nHidden " << c.nHidden;
    }
}

TEST(Record, ConstructionSetsSizesZeroSumsAndAlignedBuffers) {
    FakeJni jni;
    // The sizes cover no units, one unit, a count with a pad in all three lane widths (10) and a
    // count without one in any (16).
    for (int nHidden : {0, 1, 10, 16}) {
        TestNetwork net(jni, 3, nHidden, 2);
        const NeuralNet* r = net.record();
        EXPECT_EQ(r->nInput, 3);
        EXPECT_EQ(r->nHidden, nHidden);
        EXPECT_EQ(r->nOutput, 2);
        EXPECT_EQ(r->iter, 0);
        EXPECT_EQ(r->pad, _nn_calcPad(nHidden));
        // The loop runs through nHidden inclusive, so the array must have at least one slot more
        // than there are units, and that slot starts at zero too. Looking at the bits also rules
        // out -0.0f.
        for (int h = 0; h <= nHidden; ++h) EXPECT_EQ(bits(r->hidden[h]), 0u);
        for (const void* p : {(const void*)r->hidden, (const void*)r->diff, (const void*)r->hiddenTrans,
                              (const void*)r->paramNotZero, (const void*)r->wih, (const void*)r->who})
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (4 * LANES), 0u);
        // A block handle is the block's address cast to jlong, nothing more. That is why blocks
        // can be passed between records as plain numbers, and why 0 can mean that there is no
        // block.
        EXPECT_EQ(net.wih(), reinterpret_cast<jlong>(r->wih));
        EXPECT_EQ(net.who(), reinterpret_cast<jlong>(r->who));
    }
    EXPECT_FALSE(jni.exceptionPending());
}

TEST(Record, AdoptedBlocksOutliveTheRecordThatAllocatedThem) {
    FakeJni jni;
    jlong wih, who;
    {
        TestNetwork owner(jni, 5, 10, 3);
        // The blocks have to be given up before owner goes out of scope, since the adopter below
        // uses them after that record is gone. The handles are read in the same scope because they
        // come from the record.
        owner.disownBlocks();
        wih = owner.wih();
        who = owner.who();
    }
    {
        // The record made on existing blocks starts with its own fresh state, iter 0 included;
        // only the weights are shared. Its later destruction must leave the blocks in place, as
        // they are released by hand further down.
        TestNetwork adopter(jni, 5, 10, 3, wih, who);
        EXPECT_EQ(adopter.wih(), wih);
        EXPECT_EQ(adopter.who(), who);
        EXPECT_EQ(adopter.record()->iter, 0);
        Scenario s(1);
        adopter.copyWeights(s.weights(6 * 10, 1), s.weights(11 * 3, 1));
        adopter.eval(std::vector<float>(5, 0.5f));
    }
    // This is the one release of the two blocks. It comes after the adopter's scope has closed, so
    // no record points at them any more.
    Java_zelk_neuralnet_PlainBPNSSE_free__JJ(jni.env(), nullptr, wih, who);
    Java_zelk_neuralnet_PlainBPNSSE_free__JJ(jni.env(), nullptr, 0, 0);  // does nothing
    EXPECT_FALSE(jni.exceptionPending());
}

TEST(Record, CleanZeroesOnlyThePreviousInputAndTheSums) {
    FakeJni jni;
    // With 13 units, clearing the sums takes whole vectors and a tail for 4 lanes (12 + 1) and for
    // 8 lanes (8 + 5), and a tail alone for 16.
    const int nInput = 9, nHidden = 13;
    TestNetwork net(jni, nInput, nHidden, 2);
    Scenario s(2);
    net.copyWeights(s.weights((nInput + 1) * nHidden, 1), s.weights((nHidden + 1) * 2, 1));
    std::vector<float> in(nInput);
    s.perturb(in, nInput);
    net.eval(in);
    NeuralNet* r = net.record();
    r->hidden[nHidden] = 42.0f;  // the slot past the sums is left alone
    // The copies are taken after the evaluation, when these arrays hold real values. Had they been
    // zero to begin with, a clean that wrote too much would go unnoticed.
    const std::vector<float> current(r->input, r->input + nInput + 1);
    const std::vector<float> diff(r->diff, r->diff + nInput + 1);
    const std::vector<float> trans(r->hiddenTrans, r->hiddenTrans + nHidden + 1);
    const float out0 = net.outputBuffer()[0];
    const int iter = r->iter;

    _nn_clean(r);
    // The bias slot at index nInput must be cleared along with the inputs. The next evaluation
    // lists what differs from the previous input, so a bias slot left at 1 would show no change,
    // and the sums built up again from zero would lack the bias weights.
    for (int i = 0; i <= nInput; ++i) EXPECT_EQ(bits(r->oldInp[i]), 0u);
    for (int h = 0; h < nHidden; ++h) EXPECT_EQ(bits(r->hidden[h]), 0u);
    EXPECT_EQ(r->hidden[nHidden], 42.0f);
    EXPECT_EQ(r->iter, iter);
    EXPECT_EQ(std::vector<float>(r->input, r->input + nInput + 1), current);
    EXPECT_EQ(std::vector<float>(r->diff, r->diff + nInput + 1), diff);
    EXPECT_EQ(std::vector<float>(r->hiddenTrans, r->hiddenTrans + nHidden + 1), trans);
    EXPECT_EQ(net.outputBuffer()[0], out0);
}

// ---- Table sigmoid ----

TEST(Table, MatchesTheReferenceBitForBit) {
    FakeJni jni;
    // The table does not depend on the network's size, so the smallest network is enough to reach
    // it.
    TestNetwork net(jni, 1, 1, 1);
    const NeuralNet* r = net.record();
    const ref::Table expected(FUSED_SCALARS);
    // The axis runs from -15 to 15 in 1500 steps of 0.02, hence 1501 points, and 50 is the
    // reciprocal of the step. The step is compared as bits because 0.02 has no exact float, and
    // the tiny difference shows up in the points computed from it.
    EXPECT_EQ(bits(r->width), bits(0.02f));
    EXPECT_EQ(r->recWidth, 50.0f);
    // ASSERT is used in these loops so that one wrong formula reports its first index and not 1501
    // failures.
    for (int i = 0; i < 1501; ++i) {
        ASSERT_EQ(bits(r->xAxis[i]), bits(expected.x[i])) << "xAxis " << i;
        ASSERT_EQ(bits(r->yAxis[i]), bits(expected.y[i])) << "yAxis " << i;
    }
    // There is one k and one d per segment between two neighbouring points, so 1500 of each
    // against 1501 points. A loop bound shared with the points would read one entry too many.
    for (int j = 0; j < 1500; ++j) {
        ASSERT_EQ(bits(r->k[j]), bits(expected.k[j])) << "k " << j;
        ASSERT_EQ(bits(r->d[j]), bits(expected.d[j])) << "d " << j;
    }
    TestNetwork other(jni, 7, 3, 2);  // every record builds the same table
    // The length is 4 * 4 * 1501 = 24016 bytes, four arrays of 1501 floats, while xAxis alone
    // takes 6004. The comparison thus runs on into what the record lays out behind xAxis, and it
    // depends on that layout: moving those fields changes what is compared.
    EXPECT_EQ(memcmp(r->xAxis, other.record()->xAxis, 4 * 4 * 1501), 0);
}

TEST(Table, KnownEntries) {
    FakeJni jni;
    TestNetwork net(jni, 1, 1, 1);
    const NeuralNet* r = net.record();
    EXPECT_SAME_FLOAT(r->xAxis[0], -15.0f);
    // The middle point shows the rounding mode. 750 times the float nearest to 0.02 is about
    // 14.99999966. Rounded on its own it becomes 15, and adding -15 gives exactly 0; in a fused
    // step the product keeps its error and the result is -3.35e-7. The last point differs for the
    // same reason: 29.9999993 - 15 lands one float below 15.
    EXPECT_SAME_FLOAT(r->xAxis[750], FUSED_SCALARS ? -3.3527613e-7f : 0.0f);
    EXPECT_SAME_FLOAT(r->xAxis[1500], FUSED_SCALARS ? 14.999999046325684f : 15.0f);
    EXPECT_EQ(bits(r->xAxis[51]), FUSED_SCALARS ? 0xC15FAE15u : 0xC15FAE14u);
    // Only a midpoint of exactly 0 gives exactly 0.5. In the fused case the point lies 3.35e-7
    // below zero, which moves the sigmoid by about 8.4e-8, more than one float step below 0.5, so
    // there is nothing exact to demand.
    if (!FUSED_SCALARS) {
        EXPECT_SAME_FLOAT(r->yAxis[750], 0.5f);
    }
    // Floats just below 1 are 2^-24 (about 5.96e-8) apart. The sigmoid of 15 falls short of 1 by
    // 3.06e-7, or 5.1 such steps, which rounds to 5. At 14.94, point 1497, the gap is 5.45 steps
    // and rounds to 5 as well, so the last four points share this value and the segments between
    // them are flat.
    const float top = 1.0f - 5.0f * 0x1p-24f;  // 0.99999970198...
    EXPECT_SAME_FLOAT(r->k[1499], 0.0f);
    EXPECT_SAME_FLOAT(r->d[1499], top);
    for (int i = 1497; i <= 1500; ++i) EXPECT_SAME_FLOAT(r->yAxis[i], top);
    // Counts the segments with slope 0 and notes the first. They begin once the sigmoid rises by
    // less than one float step per segment: at 12.82, the start of segment 1391, the rise is 0.02
    // * 2.7e-6 = 5.4e-8 against a step of 5.96e-8. From there to the end lie 109 segments, of
    // which 69 are flat and the others climb by a step.
    int flat = 0, firstFlat = -1;
    for (int j = 0; j < 1500; ++j) {
        if (r->k[j] == 0.0f && ++flat == 1) firstFlat = j;
        if (j > 0) {
            EXPECT_LE(r->yAxis[j - 1], r->yAxis[j]);
        }
    }
    EXPECT_EQ(flat, 69);
    EXPECT_EQ(firstFlat, 1391);
    EXPECT_NEAR(r->yAxis[0], 3.06e-7, 0.01e-7);
    EXPECT_NEAR(r->yAxis[1], 3.12e-7, 0.01e-7);
}

TEST(Table, LookupAtTheEdges) {
    FakeJni jni;
    TestNetwork net(jni, 1, 1, 1);
    NeuralNet* r = net.record();
    const float inf = std::numeric_limits<float>::infinity();
    // The lower limit of the table's use, one step inside its first point at -15. This exact float
    // still gets a table value of about 3.12e-7, while the next float below it already yields 0.
    const float nearM1498 = -14.98f;
    // The highest value the table itself gives. The jump to 1 comes after it: 14.99 still returns
    // this value, whereas the largest float below 15 already returns 1.
    const float top = 1.0f - 5.0f * 0x1p-24f;
    const struct {
        float input, expected;
    } exact[] = {
        {-15.0f, 0.0f}, {-14.99f, 0.0f}, {-1000.0f, 0.0f}, {-1e30f, 0.0f}, {-inf, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {nextafterf(nearM1498, -inf), 0.0f},
        {0.0f, 0.5f}, {14.99f, top}, {15.0f, 1.0f}, {100.0f, 1.0f}, {1e30f, 1.0f},
        {3e9f, 1.0f}, {inf, 1.0f}, {nextafterf(15.0f, 0.0f), 1.0f},
    };
    // The list includes values that would make no valid table index: NaN and -1e30 must give 0,
    // and 3e9, which exceeds the largest int 2147483647, must give 1. The range therefore has to
    // be settled before a converted index is relied on.
    for (const auto& c : exact) {
        EXPECT_SAME_FLOAT(_nn_discrete_sigmoid_activation_eval(r, c.input), c.expected)
            << "input " << c.input;
    }
    // The tolerance is far below the value, so a 0 returned here would fail. That separates the
    // first usable input from the one just under it in the list above.
    EXPECT_NEAR(_nn_discrete_sigmoid_activation_eval(r, nearM1498), 3.1208e-7, 0.0001e-7);
    EXPECT_NEAR(_nn_discrete_sigmoid_activation_eval(r, 1.0f), 0.7310586f, 2e-7);
}

TEST(Table, LookupMatchesTheReferenceAndTheLogisticFunction) {
    FakeJni jni;
    TestNetwork net(jni, 1, 1, 1);
    NeuralNet* r = net.record();
    const ref::Table expected(FUSED_SCALARS);
    Scenario s(3);
    for (int n = 0; n < 200000; ++n) {
        // The range reaches one unit past the table on both sides, so the constant results 0 and 1
        // are sampled along with the segments.
        const float x = (float)s.uniform(-16.0, 16.0);
        const float y = _nn_discrete_sigmoid_activation_eval(r, x);
        ASSERT_EQ(bits(y), bits(expected.lookup(x))) << "input " << x;
        // The bound follows from the segment width. A straight piece of width 0.02 strays from a
        // curve by at most 0.02^2 / 8 times the largest second derivative, 0.0962 for the logistic
        // function, which is 4.8e-6; the rest up to 5.1e-6 leaves room for float rounding. Inputs
        // where the lookup returns a constant are left out.
        if (x >= -14.98f && x < 15.0f) {
            ASSERT_NEAR(y, 1.0 / (1.0 + exp(-(double)x)), 5.1e-6);
        }
    }
}

TEST(Table, HiddenActivationsMatchTheLookupAtTheEdges) {
    // Hidden sums equal to the bias weights: the activations of whole vectors and of the tail
    // units must be the lookup's, NaN and the infinities included.
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> edges{-15.0f, -14.99f, nextafterf(-14.98f, -inf), -14.98f, 0.0f, 1.0f,
                                   14.99f, 15.0f, nextafterf(15.0f, 0.0f), 100.0f, 3e9f, 1e30f,
                                   inf, -inf, std::numeric_limits<float>::quiet_NaN(), -1e30f, 0.5f};
    FakeJni jni;
    const int nHidden = (int)edges.size();
    TestNetwork net(jni, 1, nHidden, 1);
    // Two rows of nHidden weights: row 0 belongs to the single input and stays 0, row 1 belongs to
    // the bias and holds the edges. With input 1 and bias 1 the sum of unit h is 1 * 0 + 1 *
    // edges[h], so each unit sees its edge unchanged. The edges are floats widened to double,
    // which the import turns back without loss.
    std::vector<double> wih(2 * nHidden, 0.0);
    for (int h = 0; h < nHidden; ++h) wih[nHidden + h] = edges[h];
    net.copyWeights(wih, std::vector<double>(nHidden + 1, 0.0));
    net.eval({1.0f});
    NeuralNet* r = net.record();
    for (int h = 0; h < nHidden; ++h) {
        EXPECT_SAME_FLOAT(r->hiddenTrans[h], _nn_discrete_sigmoid_activation_eval(r, edges[h]))
            << "hidden sum " << edges[h];
    }
}

// ---- Evaluation ----

// Everything an evaluation leaves in the record and in the three buffers, the buffers named by
// the roles they hold.
struct RecordState {
    // The fields are copies, so a state taken before a call stays comparable after it, even though
    // the record and its buffers are overwritten in place.
    int iter;
    std::vector<float> hidden, hiddenTrans, diff, input, oldInp, output;
    std::vector<int> list;
    // Two networks have different buffer addresses, so the pointers themselves cannot be compared.
    // What can be compared is whether the input role currently sits on the first of the two
    // buffers.
    bool inputIsA;

    // Requires a record whose change list is terminated, because the entries are read up to the
    // first negative one. The sums are taken without the slot behind them, whereas the activations
    // and the three input arrays include their extra slot.
    explicit RecordState(TestNetwork& net) {
        const NeuralNet* r = net.record();
        iter = r->iter;
        hidden.assign(r->hidden, r->hidden + r->nHidden);
        hiddenTrans.assign(r->hiddenTrans, r->hiddenTrans + r->nHidden + 1);
        diff.assign(r->diff, r->diff + r->nInput + 1);
        input.assign(r->input, r->input + r->nInput + 1);
        oldInp.assign(r->oldInp, r->oldInp + r->nInput + 1);
        output.assign(net.outputBuffer(), net.outputBuffer() + r->nOutput);
        for (int j = 0; r->paramNotZero[j] >= 0; ++j) list.push_back(r->paramNotZero[j]);
        inputIsA = r->input == net.bufferA();
    }

    // Comparing through bitsOf lets two networks agree on NaN and infinite sums. The EXPECT checks
    // report each differing part and do not stop the caller, which has to look for failures itself
    // if it wants to end early.
    void expectSameAs(const RecordState& o) const {
        EXPECT_EQ(iter, o.iter);
        EXPECT_EQ(bitsOf(hidden), bitsOf(o.hidden));
        EXPECT_EQ(bitsOf(hiddenTrans), bitsOf(o.hiddenTrans));
        EXPECT_EQ(bitsOf(diff), bitsOf(o.diff));
        EXPECT_EQ(bitsOf(input), bitsOf(o.input));
        EXPECT_EQ(bitsOf(oldInp), bitsOf(o.oldInp));
        EXPECT_EQ(bitsOf(output), bitsOf(o.output));
        EXPECT_EQ(list, o.list);
        EXPECT_EQ(inputIsA, o.inputIsA);
    }
};

// None of the three counts includes the bias. The weight arrays that go with a shape therefore
// hold (nInput + 1) * nHidden and (nHidden + 1) * nOutput values.
struct Shape {
    int nInput, nHidden, nOutput;
};

// Runs `calls` evaluations with `changes` inputs changed per call, demanding the reference's
// bits for the outputs and the kept sums after every call, and the from-scratch sums within
// rounding. With `extremes`, some inputs are set to values that take products and sums out of
// the float range: then every call that rebuilt its sums must give a new network's outputs, and
// the from-scratch sums, from which removing such an input leaves the kept sums far, are not
// compared.
void expectReferenceBehaviour(const Shape& shape, int changes, int calls, unsigned seed,
                              bool extremes = false) {
    // The ASSERT checks below return only from this function. A test that loops over shapes goes
    // on with the next one after a failure, and the SCOPED_TRACE set by the caller tells which
    // shape it was.
    FakeJni jni;
    TestNetwork net(jni, shape.nInput, shape.nHidden, shape.nOutput);
    ref::Net model(ROUNDING, shape.nInput, shape.nHidden, shape.nOutput);
    Scenario s(seed);
    const auto wih = s.weights((size_t)(shape.nInput + 1) * shape.nHidden, 1.0);
    const auto who = s.weights((size_t)(shape.nHidden + 1) * shape.nOutput, 2.0);
    net.copyWeights(wih, who);
    model.setWeights(wih, who);
    std::vector<float> input(shape.nInput);
    s.perturb(input, shape.nInput);
    int rebuilds = 0;
    for (int call = 1; call <= calls; ++call) {
        const auto got = net.eval(input);
        const auto want = model.eval(input);
        // The counter is compared first, since a network that resets at another call than the
        // model would produce differing sums further down without showing the cause.
        ASSERT_EQ(net.record()->iter, model.iter) << "call " << call;
        const auto sums = net.hidden();
        for (int h = 0; h < shape.nHidden; ++h)
            ASSERT_EQ(bits(sums[h]), bits(model.hidden[h])) << "hidden " << h << ", call " << call;
        for (int o = 0; o < shape.nOutput; ++o)
            ASSERT_EQ(bits(got[o]), bits(want[o])) << "output " << o << ", call " << call;
        // After a rebuild nothing of the earlier calls may be left in the sums, so a network that
        // sees only this vector must agree bit for bit. On the other calls that cannot be
        // demanded: sums kept by adding differences carry their own rounding.
        if (model.rebuilt) {
            ++rebuilds;
            TestNetwork fresh(jni, shape.nInput, shape.nHidden, shape.nOutput);
            fresh.copyWeights(wih, who);
            ASSERT_EQ(bitsOf(got), bitsOf(fresh.eval(input))) << "call " << call;
        }
        if (!extremes) {
            const auto exact = model.exactHidden();
            // The allowance grows with the number of inputs, because each one adds rounding to a
            // kept sum. For 9 inputs it is 2e-3 and for 64 it is 0.013. The periodic reset keeps
            // the error from growing without end.
            for (int h = 0; h < shape.nHidden; ++h)
                ASSERT_NEAR(sums[h], exact[h], 2e-4 * (1 + shape.nInput)) << "hidden " << h;
        }
        extremes ? s.perturbNearTheRange(input, changes) : s.perturb(input, changes);
    }
    // Guards against a run that tests nothing: if the inputs took no sum out of range, the
    // comparison with a new network would hardly have been exercised. A shape without hidden units
    // has no sums and is exempt.
    if (extremes && shape.nHidden > 0) {
        EXPECT_GT(rebuilds, 0) << "the extreme inputs took no sum out of the float range";
    }
    EXPECT_FALSE(jni.exceptionPending());
}

TEST(Eval, MatchesTheReferenceAcrossResets) {
    // nHidden at the lane boundaries: only scalar tails (1, 3), whole vectors (4, 8, 16), both
    // (10, 12, 13); over 1300 calls, so two periodic resets.
    const Shape shapes[] = {{9, 1, 1}, {9, 3, 2}, {16, 4, 1}, {20, 8, 3}, {17, 10, 5},
                            {33, 12, 4}, {40, 13, 7}, {64, 16, 1}, {7, 37, 2}};
    for (const Shape& shape : shapes)
        for (int changes : {0, 1, 3, 4, 7, 9}) {
            // The seed passed below is built from nHidden and changes, for example 100 * 13 + 4 =
            // 1304. No two shapes here share an nHidden, so each combination has its own
            // repeatable random sequence.
            SCOPED_TRACE(testing::Message() << "shape " << shape.nInput << "x" << shape.nHidden
                                            << "x" << shape.nOutput << ", changes " << changes);
            expectReferenceBehaviour(shape, changes, 1300, 100 * shape.nHidden + changes);
        }
}

// A finite input whose product with a weight leaves the float range makes a kept sum infinite,
// and taking it away again leaves NaN: such sums are rebuilt from the whole vector at once, so
// that the outputs are a new network's for the same input.
TEST(Eval, SumsLeftNaNOrInfiniteAreRebuiltFromTheWholeVector) {
    FakeJni jni;
    // 1-1-1: hidden sum 2x, output sigmoid(sigmoid(2x)); 3e38 makes the sum infinite, and 0.5
    // after it NaN. The inputs after 3e38 (multiples of 1/8) keep the sums exact.
    const std::vector<float> inputs{0.25f, 3e38f, 0.5f, 0.5f, 0.125f, 3e38f, 3e38f, 0.75f, 0.5f};
    // Gives the answer the two long-lived networks must match: a network made for this one input
    // has no earlier sums that could be infinite or NaN. The arguments {2, 0} and {1, 0} are a
    // weight followed by the bias weight.
    auto fresh = [&](float x) {
        TestNetwork net(jni, 1, 1, 1);
        net.copyWeights({2, 0}, {1, 0});
        return net.eval({x})[0];
    };
    // Traced for 0.25, 3e38, 0.5: the sum is 0.5, then the change times 2 exceeds the largest
    // float (3.4e38) and the sum is infinite, then the change of about -3e38 adds minus infinity
    // and leaves NaN. A repeated 3e38 lists no change, and its sum has to stay infinite.
    TestNetwork single(jni, 1, 1, 1), series(jni, 1, 1, 1);
    single.copyWeights({2, 0}, {1, 0});
    series.copyWeights({2, 0}, {1, 0});
    const auto outputs = series.series(inputs, (int)inputs.size());
    for (size_t c = 0; c < inputs.size(); ++c) {
        SCOPED_TRACE(testing::Message() << "call " << c << ", input " << inputs[c]);
        const float expected = fresh(inputs[c]);
        EXPECT_SAME_FLOAT(single.eval({inputs[c]})[0], expected);
        EXPECT_SAME_FLOAT(outputs[c], expected);
        // For input 0.5 the hidden sum is 1, its activation 0.7310586, and the sigmoid of that
        // 0.67503. The fixed number checks the value itself, where the other checks only compare
        // networks with one another.
        if (inputs[c] == 0.5f) {
            EXPECT_NEAR(expected, 0.6750337f, 2e-7);
        }
    }
    EXPECT_EQ(single.record()->iter, (int)inputs.size()) << "a rebuild leaves the count alone";
    RecordState(series).expectSameAs(RecordState(single));

    // A series rebuilds from the vector as it put it together from the lists: here after the
    // periodic reset, whose list leaves out input 1, set to 0 at that call.
    TestNetwork single2(jni, 2, 1, 1), series2(jni, 2, 1, 1);
    for (TestNetwork* net : {&single2, &series2}) net->copyWeights({2, 1, 0}, {1, 0});
    std::vector<float> before;
    // These 501 vectors put the next call exactly on the periodic reset, the 502nd. A different
    // count would move the reset away from the vector that sets input 1 to 0, and the case below
    // would no longer be reached.
    for (int c = 0; c < 501; ++c) before.insert(before.end(), {0.25f, 1.0f});
    series2.series(before, 501);
    for (int c = 0; c < 501; ++c) single2.eval({0.25f, 1.0f});
    // Four vectors of two. At 0.5, 0 the sum has turned into NaN and is rebuilt as 2 * 0.5 + 1 * 0
    // = 1. If input 1 still held the 1.0 of the calls before the reset, because no list mentioned
    // its change to 0, the rebuilt sum would be 2.
    const std::vector<float> across{0.25f, 0.0f, 3e38f, 0.0f, 0.5f, 0.0f, 0.5f, 0.25f};
    const auto got = series2.series(across, 4);
    for (int c = 0; c < 4; ++c) {
        const std::vector<float> v(across.begin() + 2 * c, across.begin() + 2 * c + 2);
        EXPECT_SAME_FLOAT(got[c], single2.eval(v)[0]) << "call " << c;
    }
    RecordState(series2).expectSameAs(RecordState(single2));

    // Random weights, and inputs often set to values near the float range: bit for bit the
    // reference, which rebuilds where the engine must, in whole vectors, tail units and both.
    const Shape shapes[] = {{6, 1, 1}, {9, 8, 2}, {17, 13, 3}, {12, 32, 5}};
    for (const Shape& shape : shapes)
        for (int changes : {1, 3, 6}) {
            SCOPED_TRACE(testing::Message() << "shape " << shape.nInput << "x" << shape.nHidden
                                            << "x" << shape.nOutput << ", changes " << changes);
            // 700 calls include one periodic reset, at 502, among the rebuilds forced by the
            // extreme inputs.
            expectReferenceBehaviour(shape, changes, 700, 17 * shape.nHidden + changes, true);
        }
}

TEST(Eval, ZeroSizes) {
    // nInput 0: only the bias slot; nHidden 0: outputs are the sigmoid of the bias weights;
    // nOutput 0: the output buffer is not touched.
    for (const Shape shape : {Shape{0, 5, 2}, Shape{6, 0, 3}, Shape{6, 5, 0}, Shape{0, 0, 0}})
        expectReferenceBehaviour(shape, 2, 600, 7);

    FakeJni jni;
    // The output buffer has at least one float even for a network with no outputs, which is what
    // lets the test plant a marker there and look for a stray write.
    TestNetwork net(jni, 6, 5, 0);
    net.copyWeights(std::vector<double>(7 * 5, 0.25), {});
    net.outputBuffer()[0] = 7.0f;
    net.eval(std::vector<float>(6, 1.0f));
    EXPECT_EQ(net.outputBuffer()[0], 7.0f);

    TestNetwork noHidden(jni, 3, 0, 2);
    // Without hidden units the input-to-hidden array is empty and the other one holds just a bias
    // weight per output, so the inputs 1, 2, 3 cannot influence the result.
    noHidden.copyWeights({}, {0.5, -2.0});
    const auto out = noHidden.eval({1.0f, 2.0f, 3.0f});
    EXPECT_SAME_FLOAT(out[0], _nn_discrete_sigmoid_activation_eval(noHidden.record(), 0.5f));
    EXPECT_SAME_FLOAT(out[1], _nn_discrete_sigmoid_activation_eval(noHidden.record(), -2.0f));
}

TEST(Eval, ExchangesTheInputBuffersAndSetsTheBiasSlot) {
    FakeJni jni;
    const int nInput = 5;
    TestNetwork net(jni, nInput, 8, 2);
    Scenario s(4);
    net.copyWeights(s.weights(6 * 8, 1), s.weights(9 * 2, 1));
    const std::vector<float> in{0.5f, -0.25f, 1.0f, 0.0f, 2.0f};
    const auto first = net.eval(in);  // into A
    NeuralNet* r = net.record();
    // By the time eval returns, the roles have already been exchanged: the vector just evaluated
    // is the previous input, and the input role points at the buffer to be filled next. A caller
    // that kept writing to one fixed buffer would overwrite the values the next call compares
    // against.
    EXPECT_EQ(r->input, net.bufferB());
    EXPECT_EQ(r->oldInp, net.bufferA());
    EXPECT_EQ(net.bufferA()[nInput], 1.0f);
    const auto second = net.eval(in);  // the same vector into B: nothing changed
    // The terminator in the first place means an empty list. The bias is absent as well, since its
    // slot held 1 in both buffers; it is listed only when the previous input has been zeroed.
    EXPECT_EQ(r->paramNotZero[0], -1);
    EXPECT_EQ(r->input, net.bufferA());
    EXPECT_EQ(first, second);
}

TEST(Eval, ListsOnlyRealChanges) {
    // 75 inputs: runs of four vectors, single vectors and scalar slots in both lane counts.
    FakeJni jni;
    const int nInput = 75;
    TestNetwork net(jni, nInput, 4, 1);
    // Constant weights will do here, as the test looks only at the list and not at the outputs.
    net.copyWeights(std::vector<double>(76 * 4, 0.125), std::vector<double>(5, 0.5));
    std::vector<float> in(nInput, 0.0f);
    // The indices are picked by position. Up to 63 they fall in the runs, 64 to 71 in single
    // vectors, and 72 to 74 in the scalar slots, for 4 lanes (runs of 16) as for 8 (runs of 32).
    // One change in each part shows that no part skips its last slot.
    for (int i : {3, 33, 70, 74}) in[i] = 1.0f;
    for (int i : {9, 40, 72}) in[i] = std::numeric_limits<float>::quiet_NaN();
    net.eval(in);
    // The pointer is taken once and read again after the second evaluation, which relies on the
    // list staying in the same array while the input buffers exchange roles.
    const int* list = net.record()->paramNotZero;
    // NaN is not listed; the bias slot 75 is
    EXPECT_EQ(std::vector<int>(list, list + 6), (std::vector<int>{3, 33, 70, 74, 75, -1}));
    // The difference between -0 and 0 is zero, and so is its product with a finite weight, so
    // leaving such an input off the list does not alter the sums.
    for (int i : {0, 31, 64, 73}) in[i] = -0.0f;  // 0 -> -0: no change
    for (int i : {5, 47, 71}) in[i] = 0.5f;
    for (int i : {9, 40, 72}) in[i] = 2.0f;  // differs from the NaN before it by NaN: not listed
    net.eval(in);
    EXPECT_EQ(std::vector<int>(list, list + 4), (std::vector<int>{5, 47, 71, -1}));
}

TEST(Eval, ResetsEvery502Calls) {
    FakeJni jni;
    TestNetwork net(jni, 8, 8, 1);
    Scenario s(5);
    net.copyWeights(s.weights(9 * 8, 1), s.weights(9, 1));
    std::vector<float> in(8, 0.5f);
    // 1006 calls pass the reset at 502 and the one at 1004, and then two more calls that must
    // count 1 and 2 again.
    for (int call = 1; call <= 1006; ++call) {
        net.eval(in);
        const int expected = call % 502;
        ASSERT_EQ(net.record()->iter, expected) << "call " << call;
        if (expected == 0) {  // a rebuild: every non-zero input and the bias are listed
            // All eight inputs are 0.5, so the list after a reset is 0 to 7 followed by the bias
            // slot 8 and the terminator. On the calls between, the unchanged vector would give an
            // empty list.
            EXPECT_EQ(net.record()->paramNotZero[8], 8);
            EXPECT_EQ(net.record()->paramNotZero[9], -1);
        }
    }
}

// ---- Weight import ----

TEST(Import, ConvertsToFloatAndLeavesPadColumnsAlone) {
    FakeJni jni;
    const int nInput = 3, nHidden = 10, nOutput = 2;
    TestNetwork net(jni, nInput, nHidden, nOutput);
    float* wih = net.record()->wih;
    // Distance in floats between the rows of two inputs in the native block. The Java array is
    // dense, 10 values per row, so value h of row i moves from i * 10 + h to i * stride + h: with
    // 16 lanes, row 2 starts at 20 in the source and at 32 in the block.
    const int stride = nHidden + _nn_calcPad(nHidden);
    EXPECT_EQ(stride, LANES == 4 ? 12 : 16);
    // Marks the block before the import, so that a write into the pad columns shows up as a lost
    // -7. The weights themselves are all overwritten.
    for (int i = 0; i < (nInput + 1) * stride; ++i) wih[i] = -7.0f;
    // The second array is five values longer than the 22 the network needs. Longer arrays are
    // accepted and the surplus is ignored; shorter ones are refused in the tests of bad calls.
    std::vector<double> wihD((nInput + 1) * nHidden), whoD((nHidden + 1) * nOutput + 5, 0.1);
    for (size_t i = 0; i < wihD.size(); ++i) wihD[i] = 0.1 * (double)i;
    // The two ends of the float range: 1e39 is above the largest float and must become infinity,
    // and 1e-40 is below the smallest normal float, about 1.18e-38, so it survives only as a
    // subnormal.
    wihD[0] = 1e39;
    wihD[1] = 1e-40;
    net.copyWeights(wihD, whoD);
    for (int i = 0; i <= nInput; ++i)
        for (int h = 0; h < stride; ++h)
            EXPECT_SAME_FLOAT(wih[i * stride + h], h < nHidden ? (float)wihD[i * nHidden + h] : -7.0f);
    EXPECT_EQ(wih[0], std::numeric_limits<float>::infinity());
    EXPECT_GT(wih[1], 0.0f);  // a subnormal float: this thread does not flush to zero
    for (int j = 0; j < (nHidden + 1) * nOutput; ++j) EXPECT_SAME_FLOAT(net.record()->who[j], 0.1f);
    EXPECT_EQ(bits(0.1f), 0x3DCCCCCDu);
}

TEST(Import, ArrayThatCannotBeObtainedStopsTheImport) {
    FakeJni jni;
    TestNetwork net(jni, 2, 4, 1);
    // A first, complete import gives both blocks a known value of 1. Each later import uses
    // another number, so the values read back tell which import reached which block.
    net.copyWeights(std::vector<double>(12, 1.0), std::vector<double>(5, 1.0));
    jni.failCriticalAfter(0);  // the first array fails: neither block changes
    net.copyWeights(std::vector<double>(12, 2.0), std::vector<double>(5, 2.0));
    EXPECT_EQ(net.record()->wih[0], 1.0f);
    EXPECT_EQ(net.record()->who[0], 1.0f);
    jni.failCriticalAfter(1);  // the second fails: only the input-to-hidden block changes
    // The two arrays are fetched and converted one after the other, so this failure leaves the new
    // input-to-hidden weights (3) next to the old hidden-to-output ones (1). The import is not
    // undone as a whole.
    net.copyWeights(std::vector<double>(12, 3.0), std::vector<double>(5, 3.0));
    EXPECT_EQ(net.record()->wih[0], 3.0f);
    EXPECT_EQ(net.record()->who[0], 1.0f);
}

// ---- Shared weights ----

TEST(Sharing, AnImportIsSeenByEveryNetworkOnTheBlocksAtTheirNextEvaluation) {
    FakeJni jni;
    const Shape shape{12, 10, 3};
    TestNetwork first(jni, shape.nInput, shape.nHidden, shape.nOutput);
    // The second record is made on the first one's block addresses, so the two have common weights
    // but separate sums, counters and buffers. Each must therefore find out about an import for
    // itself, which is why there are two models.
    TestNetwork second(jni, shape.nInput, shape.nHidden, shape.nOutput, first.wih(), first.who());
    ref::Net model1(ROUNDING, shape.nInput, shape.nHidden, shape.nOutput);
    ref::Net model2(ROUNDING, shape.nInput, shape.nHidden, shape.nOutput);
    Scenario s(6);
    std::vector<float> in(shape.nInput);
    s.perturb(in, shape.nInput);
    // Five rounds of 20 calls stay far below the 502 of the periodic reset. Sums that match after
    // an import can then only come from a rebuild caused by the import itself.
    for (int round = 0; round < 5; ++round) {
        const auto wih = s.weights(13 * 10, 1), who = s.weights(11 * 3, 1);
        // The importer alternates, so each network is at times the one that did not import. In
        // those rounds it has to notice new weights that arrived through another handle.
        TestNetwork& importer = round % 2 ? first : second;
        if (round < 3) {
            importer.copyWeights(wih, who);
        } else {  // a native caller's import, through the exported conversion routines
            // This route passes only the block's address and no network handle, and still both
            // networks must rebuild at their next call. Writing floats into the block by other
            // means is not covered by this test.
            ASSERT_EQ(_nn_copyD2FPad(jni.env(), jni.doubleArray(wih), importer.record()->wih,
                                     shape.nInput, shape.nHidden), 1);
            ASSERT_EQ(_nn_copyD2F(jni.env(), jni.doubleArray(who), importer.record()->who,
                                  (shape.nHidden + 1) * shape.nOutput), 1);
        }
        model1.setWeights(wih, who);
        model2.setWeights(wih, who);
        for (int call = 0; call < 20; ++call) {
            ASSERT_EQ(first.eval(in), model1.eval(in));
            ASSERT_EQ(second.eval(in), model2.eval(in));
            s.perturb(in, 2);
        }
    }
}

TEST(Sharing, SwitchingTheInputBlockRebuildsTheSums) {
    FakeJni jni;
    TestNetwork a(jni, 12, 10, 2), b(jni, 12, 10, 2);
    Scenario s(7);
    const auto wihA = s.weights(13 * 10, 1), wihB = s.weights(13 * 10, 1), who = s.weights(22, 1);
    a.copyWeights(wihA, who);
    b.copyWeights(wihB, who);
    ref::Net model(ROUNDING, 12, 10, 2);
    model.setWeights(wihA, who);
    std::vector<float> in(12);
    s.perturb(in, 12);
    for (int call = 0; call < 10; ++call) {
        ASSERT_EQ(a.eval(in), model.eval(in));
        s.perturb(in, 1);
    }
    // The address of the input block changes here while no input does. The sums kept so far belong
    // to the old weights, and adding differences on top of them would mix two sets; the model gets
    // the same switch through setWeights. Only ten calls have been made, so no periodic reset can
    // hide a missed rebuild.
    Java_zelk_neuralnet_PlainBPNSSE_setWIH(jni.env(), nullptr, a.handle(), b.wih());
    model.setWeights(wihB, who);
    for (int call = 0; call < 10; ++call) {
        ASSERT_EQ(a.eval(in), model.eval(in));
        s.perturb(in, 1);
    }
}

TEST(Sharing, SetWhoTakesEffectAtTheNextEvaluation) {
    FakeJni jni;
    TestNetwork a(jni, 4, 4, 1), b(jni, 4, 4, 1);
    // All inputs weigh 0.25, so each hidden sum is 0.25 * (1 + 2 + 3 + 4 + 1) = 2.75 and its
    // activation about 0.94. With output weights of 0.5 the output is the sigmoid of 2.38, about
    // 0.915, and with -0.5 about 0.085, so the switch cannot be lost in rounding.
    a.copyWeights(std::vector<double>(20, 0.25), {0.5, 0.5, 0.5, 0.5, 0.5});
    b.copyWeights(std::vector<double>(20, 0.25), {-0.5, -0.5, -0.5, -0.5, -0.5});
    const std::vector<float> in{1, 2, 3, 4};
    const float before = a.eval(in)[0];
    Java_zelk_neuralnet_PlainBPNSSE_setWHO(jni.env(), nullptr, a.handle(), b.who());
    EXPECT_EQ(Java_zelk_neuralnet_PlainBPNSSE_getWHO(jni.env(), nullptr, a.handle()), b.who());
    // The same input as before, so no hidden sum changes and the difference in the output is due
    // to the new block alone.
    const float after = a.eval(in)[0];
    EXPECT_NE(after, before);
    EXPECT_EQ(after, b.eval(in)[0]);
}

// ---- Series ----

// One network fed by single calls, its twin by series of the same vectors: the same outputs and
// the same record after every series. The engine evaluates a series in passes of up to four
// calls, then two, then one; the series lengths put a periodic reset, or the rebuild after the
// weight import at call 2009, on every position a call can hold in such passes: each of a pass of
// four, each of a pass of two, a pass of one.
void expectSeriesMatchSingleCalls(const Shape& shape, int changes, unsigned seed,
                                  bool extremes = false) {
    FakeJni jni;
    TestNetwork single(jni, shape.nInput, shape.nHidden, shape.nOutput);
    TestNetwork twin(jni, shape.nInput, shape.nHidden, shape.nOutput);
    Scenario s(seed);
    auto wih = s.weights((size_t)(shape.nInput + 1) * shape.nHidden, 1.0);
    const auto who = s.weights((size_t)(shape.nHidden + 1) * shape.nOutput, 2.0);
    single.copyWeights(wih, who);
    twin.copyWeights(wih, who);
    std::vector<float> input(shape.nInput);
    // The running totals are what matters: the tenth series ends at call 501, so the next one, of
    // length 1, is the reset at 502. The reset at 1004 is second in its pass of four, the one at
    // 1506 fourth in its pass (504th of 505), and the one at 2008 first in a pass of two (501st of
    // 502). Changing one length shifts all that follow.
    const int lengths[] = {1, 2, 3, 5, 8, 13, 64, 127, 250, 28,
                           1, 500, 505, 502, 500, 499, 0, 6, 1};
    int calls = 0;
    for (int count : lengths) {
        // True once, after the series that ends at 2009 calls. If the lengths change so that no
        // series ends there, the import is silently skipped. Imports can only come between series,
        // because a series runs as one native call.
        if (calls == 2009) {  // new weights: both rebuild their sums at the next call
            wih = s.weights(wih.size(), 1.0);
            single.copyWeights(wih, who);
            twin.copyWeights(wih, who);
        }
        std::vector<float> vectors, expected;
        for (int c = 0; c < count; ++c) {
            extremes ? s.perturbNearTheRange(input, changes) : s.perturb(input, changes);
            vectors.insert(vectors.end(), input.begin(), input.end());
            // The single calls are made while the vectors are being collected, so the expected
            // outputs are complete before the twin sees anything. The network fed one at a time
            // defines what the series must return.
            const auto out = single.eval(input);
            expected.insert(expected.end(), out.begin(), out.end());
        }
        const auto got = twin.series(vectors, count);
        calls += count;
        SCOPED_TRACE(testing::Message() << "series of " << count << " ending at call " << calls);
        ASSERT_EQ(bitsOf(got), bitsOf(expected));
        // Equal outputs would not be enough. The change list, the counter and the roles of the
        // buffers must agree as well, because the next series or single call continues from them.
        // The series of length 0 must leave all of this as it was.
        RecordState(twin).expectSameAs(RecordState(single));
    }
    EXPECT_FALSE(jni.exceptionPending());
}

TEST(Series, MatchesSingleCallsAcrossResets) {
    // nHidden at the lane boundaries (only tails, whole vectors and tiles, both) and on both
    // sides of 32, past which the builds with separate roundings evaluate one per pass; nOutput
    // from 0 to past the four outputs summed beside the hidden layer; nInput 0 and around the
    // sweep's words of 64 inputs.
    const Shape shapes[] = {{9, 1, 1}, {0, 3, 2}, {16, 4, 3}, {33, 8, 4}, {31, 13, 5},
                            {64, 16, 1}, {70, 37, 0}, {40, 32, 2}, {65, 45, 7}};
    for (const Shape& shape : shapes)
        for (int changes : {0, 1, 4, 7, 1000}) {
            // The last value, 1000, is larger than each nInput here, so the run asks for more
            // changes than there are inputs and exercises the longest change lists.
            SCOPED_TRACE(testing::Message() << "shape " << shape.nInput << "x" << shape.nHidden
                                            << "x" << shape.nOutput << ", changes " << changes);
            expectSeriesMatchSingleCalls(shape, changes, 31 * shape.nHidden + changes);
        }
}

TEST(Series, RebuildsTheSumsWhereSingleCallsDo) {
    // Inputs near the float range: the single calls rebuild their sums at calls that fall on
    // every position of the series' passes.
    const Shape shapes[] = {{9, 3, 1}, {33, 8, 2}, {31, 13, 4}, {40, 32, 3}};
    for (const Shape& shape : shapes)
        for (int changes : {1, 4, 7}) {
            SCOPED_TRACE(testing::Message() << "shape " << shape.nInput << "x" << shape.nHidden
                                            << "x" << shape.nOutput << ", changes " << changes);
            // The last argument turns on the inputs near the float range. The pattern of lengths
            // and the import are the same as in the test above, so forced rebuilds meet the
            // periodic ones.
            expectSeriesMatchSingleCalls(shape, changes, 13 * shape.nHidden + changes, true);
        }
}

TEST(Series, MakesTheSameJniCallsWhateverItsLength) {
    FakeJni jni;
    TestNetwork net(jni, 20, 12, 2);
    Scenario s(10);
    net.copyWeights(s.weights(21 * 12, 1), s.weights(13 * 2, 1));
    // Sized for 600 vectors although the first series uses one. The count decides how much is
    // read, and an array longer than needed is accepted.
    std::vector<float> vectors(20 * 600);
    for (auto& x : vectors) x = (float)s.uniform(-1, 1);
    long before = jni.callCount();
    // The measured difference is taken over the same helper both times, so whatever calls the
    // helper makes on its own cancel out. The long series crosses the periodic reset at 502, which
    // must not cost a call either.
    net.series(vectors, 1);
    const long one = jni.callCount() - before;
    before = jni.callCount();
    net.series(vectors, 600);
    EXPECT_EQ(jni.callCount() - before, one);
    EXPECT_FALSE(jni.exceptionPending());
}

// A series checks each vector while it lists its changes, before evaluating any. A bad input,
// wherever the scan meets it, must leave the network exactly as it was (the record's bytes and
// every array it points to) and the outputs array untouched; finite inputs whose difference
// overflows, or a previous input made infinite by an unchecked eval, are not bad.
TEST(Series, ABadInputLeavesTheNetworkAsItWasAndFiniteExtremesAreNotBad) {
    const int nInput = 70, nOutput = 2;  // two steps of 32 inputs, then a tail of 6
    FakeJni jni;
    TestNetwork single(jni, nInput, 8, nOutput), twin(jni, nInput, 8, nOutput);
    Scenario s(44);
    const auto wih = s.weights(71 * 8, 1.0), who = s.weights(9 * nOutput, 1.0);
    single.copyWeights(wih, who);
    twin.copyWeights(wih, who);
    std::vector<float> input(nInput, 0.25f);
    // Feeds both the next `count` vectors, made by `change`, and compares them.
    auto feedBoth = [&](int count, const std::function<void(std::vector<float>&)>& change) {
        std::vector<float> vectors, expected;
        for (int c = 0; c < count; ++c) {
            change(input);
            vectors.insert(vectors.end(), input.begin(), input.end());
            const auto out = single.eval(input);
            expected.insert(expected.end(), out.begin(), out.end());
        }
        EXPECT_EQ(bitsOf(twin.series(vectors, count)), bitsOf(expected));
        RecordState(twin).expectSameAs(RecordState(single));
    };
    // Running one good series first keeps the creation of the scratch out of the comparisons
    // below, which look at the bytes of the record before and after a refused series.
    feedBoth(5, [&](std::vector<float>& v) { s.perturb(v, 3); });  // the series' scratch is made

    const struct {
        const char* what;
        int count, changes, vector, input;
        float value;
        const char* message;
    } cases[] = {
        {"NaN among the changes of a step", 6, 3, 3, 10, NAN, "input 10 of vector 3 is NaN"},
        {"infinity in the second step", 6, 3, 5, 40, INFINITY, "input 40 of vector 5 is Infinity"},
        {"infinity in the tail of the first vector", 6, 3, 0, 67, -INFINITY,
         "input 67 of vector 0 is -Infinity"},
        // every input changing, more vectors than the scratch holds: the ones past it are
        // checked on their own before any evaluation
        {"NaN past what the scratch holds", 120, nInput, 110, 3, NAN,
         "input 3 of vector 110 is NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The vectors are built on a copy. `input` must keep the last vector that was really
        // evaluated, because the refused series must not count as having happened and feedBoth
        // carries on from there.
        std::vector<float> vectors, v = input;
        for (int k = 0; k < c.count; ++k) {
            s.perturb(v, c.changes);
            vectors.insert(vectors.end(), v.begin(), v.end());
        }
        // Vectors lie one behind the other, so input 10 of vector 3 is at 3 * 70 + 10 = 220. The
        // value is planted after all vectors are made; it therefore affects one vector only and is
        // not copied into those behind it.
        vectors[(size_t)c.vector * nInput + c.input] = c.value;
        const NeuralNet* r = twin.record();
        // The raw bytes catch changes in fields that RecordState does not look at, such as
        // pointers and stamps. RecordState adds the contents of the arrays behind those pointers,
        // so the two checks complete each other.
        const std::vector<char> bytes((const char*)r, (const char*)r + sizeof(NeuralNet));
        const RecordState before(twin);
        // A recognisable value in each output slot. The sigmoid gives 0 to 1, so an output written
        // before the bad input was found could not be mistaken for -9.
        const std::vector<float> untouched((size_t)c.count * nOutput, -9.0f);
        jfloatArray outputs = jni.floatArray(untouched);
        Java_zelk_neuralnet_Series_eval(jni.env(), nullptr, twin.handle(), jni.floatArray(vectors),
                                        c.count, outputs);
        EXPECT_EQ(jni.pendingClass(), "java/lang/IllegalArgumentException");
        EXPECT_NE(jni.pendingMessage().find(c.message), std::string::npos) << jni.pendingMessage();
        jni.clearException();
        // Wrapped in EXPECT_TRUE so that a failure does not print the bytes of the whole record,
        // which includes the table.
        EXPECT_TRUE(std::vector<char>((const char*)r, (const char*)r + sizeof(NeuralNet)) == bytes);
        RecordState(twin).expectSameAs(before);
        EXPECT_EQ(jni.floats(outputs), untouched);
    }
    // The next good series must match the network that was not given the bad ones, which shows
    // that no trace of them is left.
    feedBoth(3, [&](std::vector<float>& v) { s.perturb(v, 3); });
    // -3e38 then 3e38: the difference overflows to infinity, the inputs are finite
    feedBoth(2, [&](std::vector<float>& v) { v[5] = v[5] > 0 ? -3e38f : 3e38f; });
    // an unchecked eval leaves infinity in the previous input
    input[33] = INFINITY;
    single.eval(input);
    twin.eval(input);
    input[33] = 1.0f;
    feedBoth(4, [&](std::vector<float>& v) { s.perturb(v, 2); });
    EXPECT_FALSE(jni.exceptionPending()) << jni.pendingMessage();
}

// ---- Named changes ----

// Two networks on the same weight blocks, one evaluated by scanning, its twin from the list of
// the inputs set: the same outputs and the same record after every call. The lists are random:
// any order, inputs set twice, set to the value they had, zeros of the other sign; their length
// from 0 past nInput/2 and past what the engine sorts. Calls of the scan on both, series on
// both, the periodic rebuilds and a weight import at call 600 come between.
void expectNamedMatchScan(const Shape& shape, unsigned seed) {
    const int n = shape.nInput;
    FakeJni jni;
    TestNetwork scan(jni, n, shape.nHidden, shape.nOutput);
    // Built on the blocks of the first network, so the import at call 600, done through that one
    // alone, must reach this network too.
    TestNetwork named(jni, n, shape.nHidden, shape.nOutput, scan.wih(), scan.who());
    Scenario s(seed);
    const size_t wihSize = (size_t)(n + 1) * shape.nHidden;
    const auto who = s.weights((size_t)(shape.nHidden + 1) * shape.nOutput, 2.0);
    scan.copyWeights(s.weights(wihSize, 1.0), who);
    std::vector<float> input(n);
    // Lengths above n are cut to n when used, and a network without inputs gets an empty list.
    // With 100 inputs the longest lists have 51 and 100 entries.
    const int lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 17, n / 2 + 1, n};
    for (int call = 0; call < 1200; ++call) {
        if (call == 600) scan.copyWeights(s.weights(wihSize, 1.0), who);
        SCOPED_TRACE(testing::Message() << "call " << call);
        // The two special branches are tested in this order, so a call that fits both goes to the
        // scan. They put calls of the other kind between the named ones: the vector a named call
        // compares against may have been left by a scan or by a series.
        if (call % 97 == 96) {  // the raw natives' scan on both
            s.perturb(input, 3);
            scan.eval(input);
            named.eval(input);
        } else if (call % 151 == 150) {
            std::vector<float> vectors;
            for (int v = 0; v < 3; ++v) {
                s.perturb(input, 2);
                vectors.insert(vectors.end(), input.begin(), input.end());
            }
            scan.series(vectors, 3);
            named.series(vectors, 3);
        } else {
            std::vector<int> list;
            // Half of the draws take the default branch, and those are real changes to a new value
            // or, in one of four, to 0. The others aim at entries that change nothing: the same
            // value, a zero with the opposite sign, or an index that appears twice. The list must
            // stay valid in all these cases, since naming an input only says that it may have
            // changed.
            const int length = n ? std::min(n, lengths[s.index(12)]) : 0;
            while ((int)list.size() < length) {
                const int i = s.index(n);
                switch (s.index(6)) {
                    case 0: break;  // set to the value it has
                    case 1: input[i] = signbit(input[i]) ? 0.0f : -0.0f; break;
                    case 2:  // set twice
                        // The index is added here and again after the switch, which needs room for
                        // two entries. Without the test the list could grow past the length drawn,
                        // and past nInput when the full length was drawn.
                        if ((int)list.size() + 1 < length) list.push_back(i);
                        input[i] = (float)s.uniform(-1, 1);
                        break;
                    default: input[i] = s.index(4) ? (float)s.uniform(-2, 2) : 0.0f;
                }
                list.push_back(i);
            }
            const auto expected = scan.eval(input);
            ASSERT_EQ(bitsOf(named.evalNamed(input, list)), bitsOf(expected));
        }
        ASSERT_FALSE(jni.exceptionPending()) << jni.pendingMessage();
        RecordState(named).expectSameAs(RecordState(scan));
        // RecordState does not hold these two fields. They must match as well, because a network
        // that noted its sums under another block or stamp than its twin would rebuild at a
        // different call later on.
        ASSERT_EQ(named.record()->sumsWih, scan.record()->sumsWih);
        ASSERT_EQ(named.record()->sumsStamp, scan.record()->sumsStamp);
        // The comparisons in expectSameAs do not return on failure. Leaving here reports the first
        // call that differs, where going on would print messages for up to 1200 calls.
        if (testing::Test::HasFailure()) return;
    }
}

TEST(NamedChanges, MatchTheScanBitForBit) {
    const Shape shapes[] = {{1, 3, 1},  {9, 1, 1},  {16, 4, 3},  {33, 8, 4},
                            {31, 13, 5}, {64, 16, 1}, {70, 37, 0}, {100, 45, 7}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << "shape " << shape.nInput << "x" << shape.nHidden << "x"
                                        << shape.nOutput);
        expectNamedMatchScan(shape, 7 * shape.nInput + shape.nHidden);
    }
}

// An evaluation of named changes makes no JNI call, and neither does asking for the list again.
TEST(NamedChanges, MakeNoJniCall) {
    FakeJni jni;
    TestNetwork net(jni, 20, 12, 2);
    std::vector<float> input(20, 0.5f);
    // Has to come before the counter is read: the helper fetches the list buffer on its first use,
    // which takes JNI calls, and reuses it afterwards.
    net.evalNamed(input, {});  // the list is fetched once
    const long before = jni.callCount();
    for (int i = 0; i < 20; ++i) {
        input[i] = -0.25f;
        // Names the input just changed and, as the second entry, another one that may hold the
        // value it already had. Values are set in the vector and the list is passed apart from
        // them.
        net.evalNamed(input, {i, (i + 7) % 20});
    }
    EXPECT_EQ(jni.callCount(), before);
}

// ---- Network's named entry ----

// A record made Network's (in place), driven as Network drives it: named inputs with their
// values, whole vectors written into the one buffer it fills, copied vectors (which the Java
// copy of the inputs takes), series. Against a raw record on the
// same weights fed every vector whole: the same outputs, sums and rebuild phase after every
// call, and both of its input buffers hold the vector evaluated last, bit for bit, bias slot 1.
// The lists are random: any order, repeats, values set back, zeros of the other sign, from
// empty past what the engine sorts; rebuilds, a weight import at call 600 and vectors at the
// edge of the float range come between.
void expectInPlaceMatchesScan(const Shape& shape, unsigned seed) {
    const int n = shape.nInput;
    FakeJni jni;
    TestNetwork scan(jni, n, shape.nHidden, shape.nOutput);
    TestNetwork lean(jni, n, shape.nHidden, shape.nOutput, scan.wih(), scan.who());
    lean.namedList();  // bound before the record is made Network's
    // From here on a named change is a pair: the index goes into the list and the value into the
    // same position of this buffer. The record then brings its own input buffers up to date, where
    // the other named entry reads the values from the input buffer.
    float* values = static_cast<float*>(jni.env()->GetDirectBufferAddress(
        Java_zelk_neuralnet_NetworkNatives_inPlace(jni.env(), nullptr, lean.handle())));
    NeuralNet* r = lean.record();
    // Remembered once and compared after each call. A caller of this kind keeps a single buffer to
    // fill, so the exchange of roles that the plain evaluation does must not take place here.
    float* const filled = r->input;
    Scenario s(seed);
    const size_t wihSize = (size_t)(n + 1) * shape.nHidden;
    const auto who = s.weights((size_t)(shape.nHidden + 1) * shape.nOutput, 2.0);
    scan.copyWeights(s.weights(wihSize, 1.0), who);
    std::vector<float> input(n);
    const int lengths[] = {0, 1, 2, 3, 4, 5, 8, 9, 16, 17, n};
    for (int call = 0; call < 1200; ++call) {
        if (call == 600) scan.copyWeights(s.weights(wihSize, 1.0), who);
        SCOPED_TRACE(testing::Message() << "call " << call);
        std::vector<float> expected;
        // The three conditions are tried in order, so a call that satisfies more than one takes
        // the first branch. What remains, the larger part of the calls, uses named changes.
        if (call % 23 == 22) {  // a whole vector
            s.perturbNearTheRange(input, 3);
            expected = scan.eval(input);
            // Only the n inputs are written. The bias slot behind them must still be 1 from
            // before, and the checks at the end of the loop look at it.
            for (int i = 0; i < n; ++i) filled[i] = input[i];
            Java_zelk_neuralnet_PlainBPNSSE_eval(jni.env(), nullptr, lean.handle());
        } else if (call % 5 == 4) {  // a copied vector; zeros change sign, some inputs get far
            // Filled before the vector is changed, so this array holds the vector evaluated last,
            // as the native requires. When the call succeeds, the new vector has been copied into
            // it.
            jfloatArray kept = jni.floatArray(input);
            s.perturbNearTheRange(input, s.index(2) ? 4 : n);
            for (int z = 0; n && z < 3; ++z) {
                float& x = input[s.index(n)];
                // A zero changes its sign, and another value becomes a zero of random sign. The
                // sums do not see the difference between 0 and -0, but the buffers and the copy
                // must still take over the new bits.
                x = x == 0.0f ? (signbit(x) ? 0.0f : -0.0f) : s.index(2) ? 0.0f : -0.0f;
            }
            expected = scan.eval(input);
            ASSERT_EQ(Java_zelk_neuralnet_NetworkNatives_evalCopied(
                          jni.env(), nullptr, lean.handle(), jni.floatArray(input), kept),
                      NN_COPIED_DONE);
            ASSERT_EQ(bitsOf(jni.floats(kept)), bitsOf(input));
        } else if (call % 31 == 30) {
            std::vector<float> vectors;
            for (int v = 0; v < 3; ++v) {
                s.perturb(input, 2);
                if (n) input[s.index(n)] = s.index(2) ? 0.0f : -0.0f;
                vectors.insert(vectors.end(), input.begin(), input.end());
            }
            expected = scan.series(vectors, 3);
            ASSERT_EQ(bitsOf(lean.series(vectors, 3)), bitsOf(expected));
            // The series returns the outputs of three vectors, and the output buffer is compared
            // after each call of the loop. It should hold those of the last vector, so the first
            // two sets are dropped from the expectation.
            expected.erase(expected.begin(), expected.end() - shape.nOutput);
        } else {
            const int length = n ? std::min(n, lengths[s.index(11)]) : 0;
            int* list = lean.namedList();
            for (int j = 0; j < length; ++j) {
                const int i = s.index(n);
                switch (s.index(5)) {
                    case 0: break;  // set to the value it has
                    case 1: input[i] = signbit(input[i]) ? 0.0f : -0.0f; break;
                    case 2:  // set before to another value, which the later entry replaces
                        // Writes the same index twice, first with 7 and then with the real value.
                        // If the entries were applied in another order, or the first one won, 7
                        // would remain in the buffers. The increment uses up a slot, hence the
                        // test for room.
                        if (j + 1 < length) {
                            list[j] = i;
                            values[j++] = 7.0f;
                        }
                        input[i] = (float)s.uniform(-1, 1);
                        break;
                    default: input[i] = s.index(4) ? (float)s.uniform(-2, 2) : 0.0f;
                }
                list[j] = i;
                // The list and the values are filled position by position. An entry that repeats
                // the current value is still written with that value, since the native reads as
                // many pairs as the count says.
                values[j] = input[i];
            }
            expected = scan.eval(input);
            Java_zelk_neuralnet_NetworkNatives_evalNamed(jni.env(), nullptr, lean.handle(), length);
        }
        ASSERT_FALSE(jni.exceptionPending()) << jni.pendingMessage();
        ASSERT_EQ(r->input, filled) << "the buffers never exchange roles";
        std::vector<float> held(input);
        held.push_back(1.0f);
        // Both buffers are checked, bits and bias slot included. With fixed roles, the previous
        // input has to be brought level with the input after each call; an input left behind there
        // would be taken for a change at the next one.
        ASSERT_EQ(bitsOf(std::vector<float>(r->input, r->input + n + 1)), bitsOf(held));
        ASSERT_EQ(bitsOf(std::vector<float>(r->oldInp, r->oldInp + n + 1)), bitsOf(held));
        ASSERT_EQ(bitsOf(std::vector<float>(lean.outputBuffer(), lean.outputBuffer() + shape.nOutput)),
                  bitsOf(expected));
        ASSERT_EQ(bitsOf(lean.hidden()), bitsOf(scan.hidden()));
        ASSERT_EQ(r->iter, scan.record()->iter);
    }
}

TEST(InPlace, MatchesTheScanBitForBit) {
    // nInput also around the copying sweep's words of 64 marks: 63, 64, 65, 130 (two words and
    // a tail of two, narrower than a vector); 27 units: a tile of two vectors, one vector and a
    // tail in the 8-lane builds
    const Shape shapes[] = {{1, 3, 1},   {9, 1, 1},    {33, 8, 4}, {31, 13, 5},  {64, 16, 1},
                            {0, 4, 2},   {100, 45, 7}, {63, 8, 1}, {65, 12, 2}, {130, 9, 3},
                            {40, 27, 2}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << "shape " << shape.nInput << "x" << shape.nHidden << "x"
                                        << shape.nOutput);
        // The helper ends at its first failed ASSERT, but that returns only to this loop. The
        // check below then stops the remaining shapes.
        expectInPlaceMatchesScan(shape, 11 * shape.nInput + shape.nHidden);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// A copied vector with a value that is NaN or infinite is refused with the first such value's
// index and bits as read, and changes nothing: the record's bytes, both buffers, the sums, the
// outputs, and the copy of the inputs, which keeps the vector evaluated last.
TEST(InPlace, ACopiedVectorWithABadValueChangesNothing) {
    const int n = 130;  // two words of marks, then two inputs past the last whole vector
    FakeJni jni;
    TestNetwork net(jni, n, 9, 2);
    Scenario s(5);
    net.copyWeights(s.weights((n + 1) * 9, 1.0), s.weights(10 * 2, 1.0));
    // The list is bound before the record is switched over, in the same order as in the comparison
    // above.
    net.namedList();
    Java_zelk_neuralnet_NetworkNatives_inPlace(jni.env(), nullptr, net.handle());
    std::vector<float> input(n);
    s.perturb(input, n);
    // The copy starts as zeros, matching a record that has not evaluated anything. The good call
    // that follows fills it with `input`, the state the refused calls must keep.
    std::vector<float> held(n, 0.0f);
    jfloatArray kept = jni.floatArray(held);
    ASSERT_EQ(Java_zelk_neuralnet_NetworkNatives_evalCopied(jni.env(), nullptr, net.handle(),
                                                            jni.floatArray(input), kept),
              NN_COPIED_DONE);
    const struct {
        const char* what;
        std::vector<std::pair<int, float>> bad;  // the first listed is the one reported
    } cases[] = {
        {"NaN in the first vector", {{0, NAN}}},
        {"infinity inside the first word", {{37, INFINITY}}},
        {"-infinity in the second word, a NaN after it", {{70, -INFINITY}, {129, NAN}}},
        {"infinity past the last whole vector", {{129, INFINITY}}},
        {"infinity where the input had that value's sign", {{64, -INFINITY}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> v = input;
        // Real changes are mixed with the bad value, so a sweep that copies as it goes would
        // already have altered the buffers or the copy by the time it meets the bad value at, say,
        // index 129.
        s.perturb(v, 4);
        v[3] = -0.0f;  // a zero's sign and real changes before and after the bad values
        for (const auto& [i, value] : c.bad) v[i] = value;
        const NeuralNet* r = net.record();
        const std::vector<char> bytes((const char*)r, (const char*)r + sizeof(NeuralNet));
        const RecordState before(net);
        // On refusal the 64-bit result holds two numbers: the index in the upper half and the
        // float's bits in the lower. For infinity at input 37 that is 37 * 2^32 + 0x7F800000, so
        // the shift gives 37 and the cast to 32 bits gives the value. Minus infinity, 0xFF800000,
        // has its top bit set and must not spill into the index.
        const int64_t result = Java_zelk_neuralnet_NetworkNatives_evalCopied(
            jni.env(), nullptr, net.handle(), jni.floatArray(v), kept);
        EXPECT_EQ(result >> 32, c.bad[0].first);
        EXPECT_EQ((uint32_t)result, bits(c.bad[0].second));
        // The refusal is reported through the result alone, so the caller has to look at it.
        // Nothing is thrown from here.
        EXPECT_FALSE(jni.exceptionPending());
        EXPECT_TRUE(std::vector<char>((const char*)r, (const char*)r + sizeof(NeuralNet)) == bytes);
        RecordState(net).expectSameAs(before);
        EXPECT_EQ(bitsOf(jni.floats(kept)), bitsOf(input));
    }
}

// Network's named evaluation makes no JNI call.
TEST(InPlace, NamedEvaluationMakesNoJniCall) {
    FakeJni jni;
    TestNetwork net(jni, 20, 12, 2);
    int* list = net.namedList();
    float* values = static_cast<float*>(jni.env()->GetDirectBufferAddress(
        Java_zelk_neuralnet_NetworkNatives_inPlace(jni.env(), nullptr, net.handle())));
    const long before = jni.callCount();
    for (int i = 0; i < 20; ++i) {
        list[0] = i;
        list[1] = (i + 7) % 20;
        values[0] = -0.25f;
        values[1] = 0.5f;
        Java_zelk_neuralnet_NetworkNatives_evalNamed(jni.env(), nullptr, net.handle(), 2);
    }
    EXPECT_EQ(jni.callCount(), before);
    // Input 6 is named twice over the loop: at i = 6 with -0.25 and at i = 19, as (19 + 7) % 20,
    // with 0.5, so 0.5 is what remains. Input 19 gets 0.5 at i = 12 and -0.25 in the last step.
    // Reading one from each buffer shows that both were kept up to date.
    EXPECT_EQ(net.record()->input[6], 0.5f);
    EXPECT_EQ(net.record()->oldInp[19], -0.25f);
}

// ---- Bad calls ----

namespace errors {

// A network with weights and bound buffers, and a snapshot of everything a bad call must leave
// alone: the record, both weight blocks, the three buffers.
struct Bystander {
    FakeJni& jni;
    TestNetwork net;
    // Byte copies, so padding and pointers count as well. A bad call that bound another buffer or
    // block would show up in the record even if the weights stayed the same.
    std::vector<char> record, wih, who;

    explicit Bystander(FakeJni& j) : jni(j), net(j, 6, 10, 3) {
        Scenario s(8);
        net.copyWeights(s.weights(7 * 10, 1), s.weights(11 * 3, 1));
        // One evaluation before the snapshot fills the sums, the list and the counter, so a bad
        // call that cleaned them would be noticed.
        net.eval({0.5f, 0.25f, 0, 0, 1, -1});
        snapshot(record, wih, who);
    }
    void snapshot(std::vector<char>& r, std::vector<char>& i, std::vector<char>& o) {
        const NeuralNet* n = net.record();
        r.assign((const char*)n, (const char*)n + sizeof(NeuralNet));
        // Seven rows, bias included, each with its pad columns. The output block below has no pad:
        // 11 * 3 floats.
        i.assign((const char*)n->wih, (const char*)(n->wih + 7 * (10 + n->pad)));
        o.assign((const char*)n->who, (const char*)(n->who + 11 * 3));
    }
    // Names inputs 1, 4 and then `entry` as changed, and evaluates.
    void namedBadEntry(FakeJni& j, int entry) {
        int* list = net.namedList();
        list[0] = 1;
        list[1] = 4;
        list[2] = entry;
        // The bad entry is the last of three, so entries 1 and 4 have been passed when it is
        // found. They must not have had an effect by then.
        Java_zelk_neuralnet_Changes_eval(j.env(), nullptr, net.handle(), 3);
    }
    // Sets input 4 to `value`, names inputs 1 and 4 as changed, and evaluates.
    void namedBadValue(FakeJni& j, float value) {
        int* list = net.namedList();
        list[0] = 1;
        list[1] = 4;
        net.currentInput()[4] = value;
        Java_zelk_neuralnet_Changes_eval(j.env(), nullptr, net.handle(), 2);
    }
    // Can be used once per bystander: the evaluation below moves the record on, and the snapshot
    // is not renewed. The caller must also have cleared the pending exception, since the last
    // check demands that there is none.
    void expectUnchanged() {
        std::vector<char> r, i, o;
        snapshot(r, i, o);
        EXPECT_TRUE(r == record && i == wih && o == who) << "a bad call changed the network";
        // The bad calls hand over buffers of their own. A count above 3 would mean that a refused
        // setInOut kept a reference to one of them, and a lower count that it had let go of the
        // bound ones.
        EXPECT_EQ(jni.globalRefCount(), 3) << "the record holds its three buffers, no others";
        net.eval({0.5f, 0.25f, 1, 0, 1, -1});  // and it still evaluates
        EXPECT_FALSE(jni.exceptionPending());
    }
};

struct BadCall {
    const char* what;
    // The call gets the environment and a bystander made on it. Cases that need another network
    // create it inside and must release it before returning, so that the count of references comes
    // out right.
    std::function<void(FakeJni&, Bystander&)> call;
    const char* exception;
    // A plain pointer, so the text must outlive the table. Literals do, and the one computed text
    // below is a local string declared before the table.
    const char* messagePart;
};

TEST(BadCalls, ThrowAndLeaveEverythingAsItWas) {
    const int align = 4 * LANES;
    // The required alignment depends on the lane count, 16, 32 or 64 bytes, so this message is put
    // together here and not written as a literal.
    const std::string misaligned = "not a multiple of " + std::to_string(align) + " bytes";
    const std::vector<BadCall> cases = {
        {"negative nInput", [](FakeJni& j, Bystander&) {
             EXPECT_EQ(Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(j.env(), nullptr, -1, 4, 2), 0); },
         "java/lang/IllegalArgumentException", "nInput must be >= 0, got -1"},
        {"negative nHidden", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(j.env(), nullptr, 4, -3, 2); },
         "java/lang/IllegalArgumentException", "nHidden must be >= 0, got -3"},
        {"negative nOutput", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(j.env(), nullptr, 4, 3, -4); },
         "java/lang/IllegalArgumentException", "nOutput must be >= 0, got -4"},
        {"negative nHidden on adoption", [](FakeJni& j, Bystander& b) {
             EXPECT_EQ(Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(j.env(), nullptr, 6, -2, 3,
                                                                     b.net.wih(), b.net.who()), 0); },
         "java/lang/IllegalArgumentException", "nHidden must be >= 0, got -2"},
        {"negative nOutput on adoption", [](FakeJni& j, Bystander& b) {
             EXPECT_EQ(Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(j.env(), nullptr, 6, 10, -5,
                                                                     b.net.wih(), b.net.who()), 0); },
         "java/lang/IllegalArgumentException", "nOutput must be >= 0, got -5"},
        {"nInput at the int limit", [](FakeJni& j, Bystander&) {
             // nInput + 1, the number of rows with the bias, does not fit an int here. The limit
             // has to be tested before that sum is formed.
             Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(j.env(), nullptr, INT32_MAX, 0, 1); },
         "java/lang/IllegalArgumentException", "nInput 2147483647"},
        {"input-to-hidden block of 2^31 weights", [](FakeJni& j, Bystander&) {
             // 65536 rows of 32768 weights are exactly 2^31, one more than an int can index. 32768
             // is a multiple of 16, so no lane count adds a pad and the number in the message
             // holds for all builds.
             Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(j.env(), nullptr, 65535, 32768, 1); },
         "java/lang/IllegalArgumentException", "= 2147483648 input-to-hidden weights"},
        {"hidden-to-output block of 2^31 weights", [](FakeJni& j, Bystander&) {
             // The first block needs only 2 * 65536 weights and passes; the limit is reached by
             // 65536 * 32768 in the second. Each block is thus shown to have its own check.
             Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(j.env(), nullptr, 1, 65535, 32768); },
         "java/lang/IllegalArgumentException", "= 2147483648 hidden-to-output weights"},
        {"adopting zero blocks", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(j.env(), nullptr, 6, 10, 3, 0, 0); },
         "java/lang/IllegalArgumentException", "must not be 0"},
        {"null input buffer", [](FakeJni& j, Bystander& b) {
             // The two other buffers lie on the same memory, which is an error too. The expected
             // message shows that a null is reported before an overlap.
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(), nullptr,
                 j.directBuffer(ok.data(), 32), j.directBuffer(ok.data(), 32)); },
         "java/lang/NullPointerException", "input buffer is null"},
        {"null output buffer", [](FakeJni& j, Bystander& b) {
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(ok.data(), 32), j.directBuffer(ok.data(), 32), nullptr); },
         "java/lang/NullPointerException", "output buffer is null"},
        {"heap input buffer", [](FakeJni& j, Bystander& b) {
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(nullptr, 0), j.directBuffer(ok.data(), 32), j.directBuffer(ok.data(), 32)); },
         "java/lang/IllegalArgumentException", "input buffer must be a direct buffer"},
        {"heap output buffer", [](FakeJni& j, Bystander& b) {
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(ok.data(), 32), j.directBuffer(ok.data(), 32), j.directBuffer(nullptr, 0)); },
         "java/lang/IllegalArgumentException", "output buffer must be a direct buffer"},
        {"short previous-input buffer", [](FakeJni& j, Bystander& b) {
             // All three buffers start at the same address, so sizes must also be checked before
             // overlap. The input buffers need 7 floats, six inputs and the bias, or 28 bytes; the
             // outputs need 3 floats, or 12.
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(ok.data(), 28), j.directBuffer(ok.data(), 24), j.directBuffer(ok.data(), 12)); },
         "java/lang/IllegalArgumentException", "previous input buffer holds 24 bytes; this network needs at least 28"},
        {"short input buffer", [](FakeJni& j, Bystander& b) {
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(ok.data(), 24), j.directBuffer(ok.data(), 28), j.directBuffer(ok.data(), 12)); },
         "java/lang/IllegalArgumentException", "input buffer holds 24 bytes; this network needs at least 28"},
        {"short output buffer", [](FakeJni& j, Bystander& b) {
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(ok.data(), 28), j.directBuffer(ok.data(), 28), j.directBuffer(ok.data(), 8)); },
         "java/lang/IllegalArgumentException", "output buffer holds 8 bytes; this network needs at least 12"},
        {"short float buffer", [](FakeJni& j, Bystander& b) {
             // The capacity of a FloatBuffer counts floats, so 6 means 24 bytes. Taken as bytes,
             // the message would name 6.
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(ok.data(), 6, "java/nio/FloatBuffer"), j.directBuffer(ok.data(), 28),
                 j.directBuffer(ok.data(), 12)); },
         "java/lang/IllegalArgumentException", "input buffer holds 24 bytes; this network needs at least 28"},
        {"read-only output buffer", [](FakeJni& j, Bystander& b) {
             AlignedFloats in(8), old(8), out(4);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(in.data(), 28), j.directBuffer(old.data(), 28),
                 j.directBuffer(out.data(), 12, "java/nio/ByteBuffer", true)); },
         "java/lang/IllegalArgumentException", "output buffer is read-only"},
        {"misaligned input buffer", [align](FakeJni& j, Bystander& b) {
             // Shifted by half a vector: 8, 16 or 32 bytes. That is the most a build with vectors
             // of half the width would accept, so a build that used the wrong lane count would let
             // it through.
             AlignedFloats ok(8), shifted(8, align / 2);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(shifted.data(), 28), j.directBuffer(ok.data(), 28), j.directBuffer(ok.data(), 12)); },
         "java/lang/IllegalArgumentException", misaligned.c_str()},
        {"one buffer as both inputs", [](FakeJni& j, Bystander& b) {
             // Both input roles get one 32-byte buffer, and the output starts right behind it at
             // float 8. The only overlap is therefore the one between the two inputs.
             AlignedFloats ok(16);
             jobject both = j.directBuffer(ok.data(), 32);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(), both, both,
                 j.directBuffer(ok.data() + 8, 12)); },
         "java/lang/IllegalArgumentException", "the input and previous input buffers share memory"},
        {"output inside the previous input", [](FakeJni& j, Bystander& b) {
             // The previous input covers bytes 64 to 91 and the output starts at byte 88, so they
             // meet only in the previous input's bias slot. A comparison that left the bias out of
             // the length would miss it.
             AlignedFloats ok(32);  // the previous input 64 bytes on: aligned for every build
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, b.net.handle(),
                 j.directBuffer(ok.data(), 28), j.directBuffer(ok.data() + 16, 28),
                 j.directBuffer(ok.data() + 22, 12)); },
         "java/lang/IllegalArgumentException", "the previous input and output buffers share memory"},
        {"null weight array", [](FakeJni& j, Bystander& b) {
             // The first array is valid and full of 9s. Since the weight blocks must be unchanged
             // afterwards, both arrays have to be checked before the first value is converted.
             Java_zelk_neuralnet_PlainBPNSSE_copyWeights(j.env(), nullptr, b.net.handle(),
                 j.doubleArray(std::vector<double>(70, 9.0)), nullptr); },
         "java/lang/NullPointerException", "hidden-to-output weight array is null"},
        {"null input-to-hidden array", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_copyWeights(j.env(), nullptr, b.net.handle(), nullptr,
                 j.doubleArray(std::vector<double>(33, 9.0))); },
         "java/lang/NullPointerException", "input-to-hidden weight array is null"},
        {"short input-to-hidden array", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_copyWeights(j.env(), nullptr, b.net.handle(),
                 j.doubleArray(std::vector<double>(69, 9.0)), j.doubleArray(std::vector<double>(33, 9.0))); },
         "java/lang/IllegalArgumentException", "input-to-hidden weight array holds 69 values; this network needs 70"},
        {"short hidden-to-output array", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_copyWeights(j.env(), nullptr, b.net.handle(),
                 j.doubleArray(std::vector<double>(70, 9.0)), j.doubleArray(std::vector<double>(32, 9.0))); },
         "java/lang/IllegalArgumentException", "hidden-to-output weight array holds 32 values; this network needs 33"},
        {"zero handle to eval", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_PlainBPNSSE_eval(j.env(), nullptr, 0); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"zero handle to copyWeights", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_PlainBPNSSE_copyWeights(j.env(), nullptr, 0,
                 j.doubleArray(std::vector<double>(70, 9.0)), j.doubleArray(std::vector<double>(33, 9.0))); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"zero handle to setInOut", [](FakeJni& j, Bystander&) {
             AlignedFloats ok(8);
             Java_zelk_neuralnet_PlainBPNSSE_setInOut(j.env(), nullptr, 0, j.directBuffer(ok.data(), 32),
                 j.directBuffer(ok.data(), 32), j.directBuffer(ok.data(), 32)); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"zero handle to getWIH", [](FakeJni& j, Bystander&) {
             EXPECT_EQ(Java_zelk_neuralnet_PlainBPNSSE_getWIH(j.env(), nullptr, 0), 0); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"zero handle to getWHO", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_PlainBPNSSE_getWHO(j.env(), nullptr, 0); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"zero handle to setWIH", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_setWIH(j.env(), nullptr, 0, b.net.wih()); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"zero handle to setWHO", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_setWHO(j.env(), nullptr, 0, b.net.who()); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"adopting the blocks of a smaller network", [](FakeJni& j, Bystander&) {
             // The shape of a block can be told from its address alone, because nothing else is
             // passed with it. Without that check a record for 6 and 10 would read past the end of
             // a block made for 2 and 3.
             TestNetwork small(j, 2, 3, 1);
             EXPECT_EQ(Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(j.env(), nullptr, 6, 10, 3,
                                                                     small.wih(), small.who()), 0); },
         "java/lang/IllegalArgumentException", "wrong weight block: this network needs an "
         "input-to-hidden block for nInput 6, nHidden 10; got an input-to-hidden block for nInput 2, nHidden 3"},
        {"adopting the blocks swapped", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(j.env(), nullptr, 6, 10, 3, b.net.who(), b.net.wih()); },
         "java/lang/IllegalArgumentException", "got a hidden-to-output block for nHidden 10, nOutput 3"},
        {"a hidden-to-output block to setWIH", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_setWIH(j.env(), nullptr, b.net.handle(), b.net.who()); },
         "java/lang/IllegalArgumentException", "needs an input-to-hidden block for nInput 6, nHidden 10"},
        {"a hidden-to-output block of another shape", [](FakeJni& j, Bystander& b) {
             TestNetwork other(j, 6, 10, 4);
             Java_zelk_neuralnet_PlainBPNSSE_setWHO(j.env(), nullptr, b.net.handle(), other.who()); },
         "java/lang/IllegalArgumentException", "needs a hidden-to-output block for nHidden 10, nOutput 3; "
         "got a hidden-to-output block for nHidden 10, nOutput 4"},
        {"zero input-to-hidden block", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_setWIH(j.env(), nullptr, b.net.handle(), 0); },
         "java/lang/IllegalArgumentException", "block handle is 0"},
        {"zero hidden-to-output block", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_PlainBPNSSE_setWHO(j.env(), nullptr, b.net.handle(), 0); },
         "java/lang/IllegalArgumentException", "block handle is 0"},
        // Series.eval on the bystander (6 inputs, 3 outputs)
        {"zero handle to Series.eval", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, 0, j.floatArray(std::vector<float>(6)), 1,
                 j.floatArray(std::vector<float>(3))); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"null inputs to Series.eval", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(), nullptr, 1,
                 j.floatArray(std::vector<float>(3))); },
         "java/lang/NullPointerException", "inputs array is null"},
        {"null outputs to Series.eval", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(),
                 j.floatArray(std::vector<float>(6)), 1, nullptr); },
         "java/lang/NullPointerException", "outputs array is null"},
        {"negative count", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(),
                 j.floatArray(std::vector<float>(6)), -1, j.floatArray(std::vector<float>(3))); },
         "java/lang/IllegalArgumentException", "count must be >= 0, got -1"},
        {"short inputs array", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(),
                 j.floatArray(std::vector<float>(11)), 2, j.floatArray(std::vector<float>(6))); },
         "java/lang/IllegalArgumentException", "inputs array holds 11 values; 2 vectors of 6 need 12"},
        {"short outputs array", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(),
                 j.floatArray(std::vector<float>(12)), 2, j.floatArray(std::vector<float>(5))); },
         "java/lang/IllegalArgumentException", "outputs array holds 5 values; 2 vectors of 3 need 6"},
        {"count whose vectors overflow an int", [](FakeJni& j, Bystander& b) {
             // The product is needed in 64 bits: 2^30 * 6 = 6442450944 would come out as
             // -2147483648 in an int, and every array is longer than that.
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(),
                 j.floatArray(std::vector<float>(12)), 1 << 30, j.floatArray(std::vector<float>(6))); },
         "java/lang/IllegalArgumentException", "1073741824 vectors of 6 need 6442450944"},
        // 15 vectors: 90 inputs, checked 64 at a time, then one at a time
        {"infinity in a later vector of a series", [](FakeJni& j, Bystander& b) {
             std::vector<float> in(90, 0.5f);
             // Index 6 * 6 + 4 = 40, within the first 64 values. Finding it there is not enough,
             // as the message must name the vector and the input: 40 / 6 = 6, remainder 4.
             in[6 * 6 + 4] = -INFINITY;
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(), j.floatArray(in), 15,
                 j.floatArray(std::vector<float>(45))); },
         "java/lang/IllegalArgumentException", "input 4 of vector 6 is -Infinity: inputs must be finite"},
        {"NaN in the last input of a series, past the steps of 64", [](FakeJni& j, Bystander& b) {
             std::vector<float> in(90, 0.5f);
             in[89] = NAN;
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(), j.floatArray(in), 15,
                 j.floatArray(std::vector<float>(45))); },
         "java/lang/IllegalArgumentException", "input 5 of vector 14 is NaN"},
        {"one array as inputs and outputs", [](FakeJni& j, Bystander& b) {
             // Twelve values are enough for either role, so the sizes give no reason to refuse and
             // the shared array is what gets reported.
             jfloatArray both = j.floatArray(std::vector<float>(12));
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(), both, 1, both); },
         "java/lang/IllegalArgumentException", "inputs and outputs are the same array"},
        // Changes on the bystander (6 inputs): the list names inputs 1 and 4, and then the bad
        // entry, or the bad value sits at input 4
        {"zero handle to Changes.list", [](FakeJni& j, Bystander&) {
             EXPECT_EQ(Java_zelk_neuralnet_Changes_list(j.env(), nullptr, 0), nullptr); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"zero handle to Changes.eval", [](FakeJni& j, Bystander&) {
             Java_zelk_neuralnet_Changes_eval(j.env(), nullptr, 0, 1); },
         "java/lang/IllegalArgumentException", "network handle is 0"},
        {"negative count of changes", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_Changes_eval(j.env(), nullptr, b.net.handle(), -1); },
         "java/lang/IllegalArgumentException", "count must be 0 to nInput (6), got -1"},
        {"more changes than inputs", [](FakeJni& j, Bystander& b) {
             Java_zelk_neuralnet_Changes_eval(j.env(), nullptr, b.net.handle(), 7); },
         "java/lang/IllegalArgumentException", "count must be 0 to nInput (6), got 7"},
        {"changes before buffers are bound", [](FakeJni& j, Bystander&) {
             // The bystander has bound buffers, so this case needs a record of its own. Its block
             // handles are read while the record still exists, and the blocks are then released on
             // their own because freeing a record leaves them allocated.
             const jlong net = Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(j.env(), nullptr, 3, 2, 1);
             Java_zelk_neuralnet_Changes_eval(j.env(), nullptr, net, 0);
             const jlong wih = Java_zelk_neuralnet_PlainBPNSSE_getWIH(j.env(), nullptr, net);
             const jlong who = Java_zelk_neuralnet_PlainBPNSSE_getWHO(j.env(), nullptr, net);
             Java_zelk_neuralnet_PlainBPNSSE_free__J(j.env(), nullptr, net);
             Java_zelk_neuralnet_PlainBPNSSE_free__JJ(j.env(), nullptr, wih, who); },
         "java/lang/IllegalStateException", "no buffers bound"},
        {"a named input past the last", [](FakeJni& j, Bystander& b) {
             // Index 6 does exist in the buffer, as the bias slot. It is not an input, though, and
             // must be refused: the range for a named input ends at nInput - 1.
             b.namedBadEntry(j, 6); },
         "java/lang/IndexOutOfBoundsException",
         "entry 2 of the list names input 6, which does not exist: this network has 6 inputs"},
        {"a negative named input", [](FakeJni& j, Bystander& b) {
             b.namedBadEntry(j, -1); },
         "java/lang/IndexOutOfBoundsException", "entry 2 of the list names input -1"},
        {"a named input that is NaN", [](FakeJni& j, Bystander& b) {
             b.namedBadValue(j, NAN); },
         "java/lang/IllegalArgumentException", "input 4 is NaN: inputs must be finite"},
        {"a named input that is infinite", [](FakeJni& j, Bystander& b) {
             b.namedBadValue(j, -INFINITY); },
         "java/lang/IllegalArgumentException", "input 4 is -Infinity"},
        {"outputs array that cannot be obtained", [](FakeJni& j, Bystander& b) {
             // One array is let through, the inputs, and the next one fails. The inputs have to be
             // handed back and the network left alone. The -1 afterwards switches the failure off
             // again for the evaluation in expectUnchanged.
             j.failCriticalAfter(1);
             Java_zelk_neuralnet_Series_eval(j.env(), nullptr, b.net.handle(),
                 j.floatArray(std::vector<float>(6, 0.5f)), 1, j.floatArray(std::vector<float>(3)));
             j.failCriticalAfter(-1); },
         "java/lang/OutOfMemoryError", "cannot access the outputs array"},
    };
    for (const BadCall& c : cases) {
        SCOPED_TRACE(c.what);
        // A new environment for each case, so that references, arrays and pending exceptions of
        // one case cannot reach the next.
        FakeJni jni;
        Bystander bystander(jni);
        c.call(jni, bystander);
        EXPECT_EQ(jni.pendingClass(), c.exception);
        EXPECT_NE(jni.pendingMessage().find(c.messagePart), std::string::npos) << jni.pendingMessage();
        jni.clearException();
        bystander.expectUnchanged();
    }
}

TEST(Buffers, CapacityCountsElementsOfTheBuffersOwnType) {
    // 6 inputs: each input buffer needs 28 bytes; 3 outputs: 12 bytes.
    const struct {
        const char* className;
        int bytes;
    } types[] = {{"java/nio/ByteBuffer", 1}, {"java/nio/CharBuffer", 2}, {"java/nio/ShortBuffer", 2},
                 {"java/nio/IntBuffer", 4},  {"java/nio/FloatBuffer", 4}, {"java/nio/LongBuffer", 8},
                 {"java/nio/DoubleBuffer", 8}};
    for (const auto& type : types) {
        SCOPED_TRACE(type.className);
        for (int missing : {0, 1}) {
            FakeJni jni;
            TestNetwork net(jni, 6, 4, 3);
            AlignedFloats a(8), b(8), out(4);
            auto buffer = [&](AlignedFloats& memory, int bytes) {
                // Rounds the needed bytes up to whole elements and then takes away `missing`. 28
                // bytes in a LongBuffer are 4 elements, 32 bytes, and one fewer holds 24, which is
                // too few. The memory behind the buffers, 32 and 16 bytes, covers the rounded
                // sizes.
                return jni.directBuffer(memory.data(), (bytes + type.bytes - 1) / type.bytes - missing,
                                        type.className);
            };
            Java_zelk_neuralnet_PlainBPNSSE_setInOut(jni.env(), nullptr, net.handle(), buffer(a, 28),
                                                     buffer(b, 28), buffer(out, 12));
            EXPECT_EQ(jni.exceptionPending(), missing == 1) << jni.pendingMessage();
            // Accepted or refused as a whole: on success the record points at the new memory, and
            // on failure at the buffers it had before.
            EXPECT_EQ(net.record()->input == a.data(), missing == 0);
        }
    }
}

TEST(Buffers, TheRecordHoldsItsBuffersUntilRebindOrRelease) {
    FakeJni jni;
    {
        TestNetwork net(jni, 6, 4, 3);
        // One global reference per bound buffer. It keeps the Java object alive while the record
        // uses the memory by its bare address.
        EXPECT_EQ(jni.globalRefCount(), 3);
        AlignedFloats a(8), b(8), out(4);
        Java_zelk_neuralnet_PlainBPNSSE_setInOut(jni.env(), nullptr, net.handle(),
                                                 jni.directBuffer(a.data(), 28),
                                                 jni.directBuffer(b.data(), 28),
                                                 jni.directBuffer(out.data(), 12));
        EXPECT_FALSE(jni.exceptionPending());
        // Still 3 and not 6, so the earlier references are released when the new buffers take
        // over.
        EXPECT_EQ(jni.globalRefCount(), 3) << "rebinding lets go of the buffers bound before";
    }
    EXPECT_EQ(jni.globalRefCount(), 0) << "free lets go of the bound buffers";
}

TEST(BadCalls, EvalBeforeBuffersAreBound) {
    FakeJni jni;
    // Made through the native and not the helper, because the helper binds buffers. The record and
    // its blocks have to be released by hand at the end.
    const jlong net = Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(jni.env(), nullptr, 3, 3, 1);
    Java_zelk_neuralnet_PlainBPNSSE_eval(jni.env(), nullptr, net);
    EXPECT_EQ(jni.pendingClass(), "java/lang/IllegalStateException");
    EXPECT_NE(jni.pendingMessage().find("call setInOut before eval"), std::string::npos)
        << jni.pendingMessage();
    jni.clearException();
    Java_zelk_neuralnet_Series_eval(jni.env(), nullptr, net, jni.floatArray({1, 2, 3}), 1,
                                    jni.floatArray({0}));
    EXPECT_EQ(jni.pendingClass(), "java/lang/IllegalStateException");
    jni.clearException();
    // Both handles must be fetched before the record is freed, as they are stored in it.
    const jlong wih = Java_zelk_neuralnet_PlainBPNSSE_getWIH(jni.env(), nullptr, net);
    const jlong who = Java_zelk_neuralnet_PlainBPNSSE_getWHO(jni.env(), nullptr, net);
    Java_zelk_neuralnet_PlainBPNSSE_free__J(jni.env(), nullptr, net);
    Java_zelk_neuralnet_PlainBPNSSE_free__J(jni.env(), nullptr, 0);  // nothing to release
    Java_zelk_neuralnet_PlainBPNSSE_free__JJ(jni.env(), nullptr, 0, 0);
    Java_zelk_neuralnet_PlainBPNSSE_free__JJ(jni.env(), nullptr, wih, who);
    EXPECT_FALSE(jni.exceptionPending());
}

TEST(BadCalls, EvalMakesNoJniCall) {
    FakeJni jni;
    TestNetwork net(jni, 20, 12, 2);
    Scenario s(9);
    net.copyWeights(s.weights(21 * 12, 1), s.weights(13 * 2, 1));
    const long before = jni.callCount();
    std::vector<float> in(20);
    // The resets at 502 and 1004 are included, so the slower calls that rebuild the sums are shown
    // to need no JNI call either.
    for (int call = 0; call < 1100; ++call) {  // across two periodic resets
        s.perturb(in, 3);
        net.eval(in);
    }
    EXPECT_EQ(jni.callCount(), before);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
// Constructs a network too large for a capped address space; exits 0 when that threw
// OutOfMemoryError and returned 0.
void constructUnderCappedMemory() {
    // The input block alone needs 40001 * 8000 * 4 bytes, about 1.28e9, more than the 2^30
    // allowed. Without a cap the system might grant the address range and run short only when the
    // pages are touched, so the allocation would not fail.
    const rlimit cap{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &cap);
    FakeJni jni;
    const jlong net = Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(jni.env(), nullptr, 40000, 8000, 1);
    // The text on stderr is what EXPECT_EXIT matches against its pattern; the exit code covers the
    // rest.
    fprintf(stderr, "%s: %s\n", jni.pendingClass().c_str(), jni.pendingMessage().c_str());
    exit(net == 0 && jni.pendingClass() == "java/lang/OutOfMemoryError" ? 0 : 1);
}

// Runs the first series of a network of 2^20 inputs, whose change lists need 36 MB, with the
// address space capped 8 MB above what is in use; exits 0 when that threw OutOfMemoryError and
// left the record as it was.
void seriesUnderCappedMemory() {
    FakeJni jni;
    const int n = 1 << 20;
    // The network, both arrays and the copy of the record are made before the cap is set. Only the
    // native's own allocation is left to fail.
    TestNetwork net(jni, n, 1, 1);
    jfloatArray in = jni.floatArray(std::vector<float>(n, 0.5f));
    jfloatArray out = jni.floatArray(std::vector<float>(1));
    const NeuralNet* r = net.record();
    const std::vector<char> before((const char*)r, (const char*)r + sizeof(NeuralNet));
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    // Exit code 2 keeps a failure to read the current size apart from a failed check, which ends
    // with 1.
    if (!statm || fscanf(statm, "%ld", &pages) != 1) exit(2);
    fclose(statm);
    // The first number in statm is the size of the address space in pages. The cap leaves 8 MB on
    // top of it, well below the 36 MB that the lists need, yet enough for small allocations such
    // as the message and the second copy of the record.
    const rlim_t limit = (rlim_t)pages * sysconf(_SC_PAGESIZE) + (8u << 20);
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
    Java_zelk_neuralnet_Series_eval(jni.env(), nullptr, net.handle(), in, 1, out);
    fprintf(stderr, "%s: %s\n", jni.pendingClass().c_str(), jni.pendingMessage().c_str());
    const bool unchanged =
        std::vector<char>((const char*)r, (const char*)r + sizeof(NeuralNet)) == before;
    exit(jni.pendingClass() == "java/lang/OutOfMemoryError" && unchanged ? 0 : 1);
}

TEST(BadCalls, ExhaustedMemoryThrowsOutOfMemoryError) {
    // EXPECT_EXIT runs the statement in a child process, so the lowered limit ends with it and
    // does not touch the other tests. The block is left out under the address and thread
    // sanitizers, which reserve very large address ranges themselves and cannot run under such a
    // cap.
    EXPECT_EXIT(constructUnderCappedMemory(), testing::ExitedWithCode(0),
                "OutOfMemoryError: cannot allocate");
    EXPECT_EXIT(seriesUnderCappedMemory(), testing::ExitedWithCode(0),
                "OutOfMemoryError: no memory for the series' change lists");
}
#endif

}  // namespace errors

}  // namespace
