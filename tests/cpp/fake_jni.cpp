#include "fake_jni.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

struct FakeJni::Object {
    enum Kind { Buffer, DoubleArray, Class } kind;
    void* address = nullptr;
    jlong capacity = 0;
    std::unique_ptr<double[]> doubles;  // new double[0] is a valid, non-null pointer too
    size_t length = 0;
    std::string name;
};

namespace {

constexpr size_t SLOTS = sizeof(JNINativeInterface_) / sizeof(void*);

template <size_t N>
void unexpectedCall() {
    fprintf(stderr, "FakeJni: unexpected call of JNI function slot %zu\n", N);
    abort();
}

template <size_t... N>
void fillAborting(void** slots, std::index_sequence<N...>) {
    ((slots[N] = reinterpret_cast<void*>(&unexpectedCall<N>)), ...);
}

}  // namespace

FakeJni::FakeJni() {
    fillAborting(reinterpret_cast<void**>(&table_), std::make_index_sequence<SLOTS>());
    table_.FindClass = findClass;
    table_.ThrowNew = throwNew;
    table_.ExceptionCheck = exceptionCheck;
    table_.GetDirectBufferAddress = getDirectBufferAddress;
    table_.GetDirectBufferCapacity = getDirectBufferCapacity;
    table_.GetArrayLength = getArrayLength;
    table_.GetPrimitiveArrayCritical = getPrimitiveArrayCritical;
    table_.ReleasePrimitiveArrayCritical = releasePrimitiveArrayCritical;
    env_.env.functions = &table_;
    env_.owner = this;
}

FakeJni::~FakeJni() = default;

FakeJni& FakeJni::of(JNIEnv* env) {
    return *reinterpret_cast<Env*>(env)->owner;  // env is the first member of an Env
}

FakeJni::Object* FakeJni::object(jobject ref) {
    for (auto& o : objects_)
        if (reinterpret_cast<jobject>(o.get()) == ref) return o.get();
    fprintf(stderr, "FakeJni: unknown object reference %p\n", static_cast<void*>(ref));
    abort();
}

void FakeJni::enter(const char* function) {
    ++calls_;
    if (criticalHeld_) {
        fprintf(stderr, "FakeJni: %s called inside a critical region\n", function);
        abort();
    }
    if (exceptionPending() && std::string(function) != "ExceptionCheck") {
        fprintf(stderr, "FakeJni: %s called with an exception pending (%s)\n", function,
                pendingClass_.c_str());
        abort();
    }
}

jobject FakeJni::directBuffer(void* address, jlong capacityBytes) {
    auto o = std::make_unique<Object>();
    o->kind = Object::Buffer;
    o->address = address;
    o->capacity = address ? capacityBytes : -1;
    objects_.push_back(std::move(o));
    return reinterpret_cast<jobject>(objects_.back().get());
}

jdoubleArray FakeJni::doubleArray(const std::vector<double>& values) {
    auto o = std::make_unique<Object>();
    o->kind = Object::DoubleArray;
    o->length = values.size();
    o->doubles.reset(new double[values.size()]);
    std::copy(values.begin(), values.end(), o->doubles.get());
    objects_.push_back(std::move(o));
    return reinterpret_cast<jdoubleArray>(objects_.back().get());
}

jclass JNICALL FakeJni::findClass(JNIEnv* env, const char* name) {
    FakeJni& jni = of(env);
    jni.enter("FindClass");
    for (auto& o : jni.objects_)
        if (o->kind == Object::Class && o->name == name) return reinterpret_cast<jclass>(o.get());
    auto o = std::make_unique<Object>();
    o->kind = Object::Class;
    o->name = name;
    jni.objects_.push_back(std::move(o));
    return reinterpret_cast<jclass>(jni.objects_.back().get());
}

jint JNICALL FakeJni::throwNew(JNIEnv* env, jclass cls, const char* message) {
    FakeJni& jni = of(env);
    jni.enter("ThrowNew");
    jni.pendingClass_ = jni.object(cls)->name;
    jni.pendingMessage_ = message ? message : "";
    return 0;
}

jboolean JNICALL FakeJni::exceptionCheck(JNIEnv* env) {
    FakeJni& jni = of(env);
    jni.enter("ExceptionCheck");
    return jni.exceptionPending() ? JNI_TRUE : JNI_FALSE;
}

void* JNICALL FakeJni::getDirectBufferAddress(JNIEnv* env, jobject buffer) {
    FakeJni& jni = of(env);
    jni.enter("GetDirectBufferAddress");
    Object* o = jni.object(buffer);
    return o->kind == Object::Buffer ? o->address : nullptr;
}

jlong JNICALL FakeJni::getDirectBufferCapacity(JNIEnv* env, jobject buffer) {
    FakeJni& jni = of(env);
    jni.enter("GetDirectBufferCapacity");
    Object* o = jni.object(buffer);
    return o->kind == Object::Buffer ? o->capacity : -1;
}

jsize JNICALL FakeJni::getArrayLength(JNIEnv* env, jarray array) {
    FakeJni& jni = of(env);
    jni.enter("GetArrayLength");
    return static_cast<jsize>(jni.object(array)->length);
}

void* JNICALL FakeJni::getPrimitiveArrayCritical(JNIEnv* env, jarray array, jboolean* isCopy) {
    FakeJni& jni = of(env);
    jni.enter("GetPrimitiveArrayCritical");
    if (jni.criticalSuccessesLeft_ == 0) return nullptr;
    if (jni.criticalSuccessesLeft_ > 0) --jni.criticalSuccessesLeft_;
    if (isCopy) *isCopy = JNI_FALSE;
    jni.criticalHeld_ = jni.object(array)->doubles.get();
    return jni.criticalHeld_;
}

void JNICALL FakeJni::releasePrimitiveArrayCritical(JNIEnv* env, jarray array, void* elements,
                                                    jint mode) {
    FakeJni& jni = of(env);
    if (elements != jni.criticalHeld_ || elements != jni.object(array)->doubles.get() || mode != 0) {
        fprintf(stderr, "FakeJni: ReleasePrimitiveArrayCritical does not match the Get\n");
        abort();
    }
    jni.criticalHeld_ = nullptr;
    jni.enter("ReleasePrimitiveArrayCritical");
}
