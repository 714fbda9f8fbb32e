/*
 * Backs a JNI function table with plain C++ objects, aborting the process with a message to stderr
 * when a call breaks one of the modelled rules. A reference is the raw pointer of an Object owned
 * by objects_, which keeps it until the FakeJni is destroyed. Each table function recovers its
 * FakeJni from the JNIEnv and passes through enter, which counts the call and checks it against
 * held critical regions and the pending exception. Tests create buffers and arrays directly,
 * without enter, so this setup is neither counted nor checked.
 */
#include "fake_jni.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <type_traits>
#include <utility>

// The kind decides which fields carry meaning: address, capacity and readOnly belong to buffers,
// length and one of the two element arrays to Java arrays. The others keep their defaults, so a
// class or buffer has length 0.
struct FakeJni::Object {
    enum Kind { Buffer, DoubleArray, FloatArray, Class } kind;
    void* address = nullptr;
    jlong capacity = 0;
    // Because even an empty array has a non-null element pointer, a null from
    // GetPrimitiveArrayCritical can stand for failure alone.
    std::unique_ptr<double[]> doubles;  // new double[0] is a valid, non-null pointer too
    std::unique_ptr<float[]> floats;
    size_t length = 0;
    void* elements() { return kind == DoubleArray ? (void*)doubles.get() : (void*)floats.get(); }
    std::string name;  // of a class, or of a buffer's class
    bool readOnly = false;
    int globalRefs = 0;
};

namespace {

// The interface struct is made up of pointers only, so its size divided by a pointer's size gives
// the number of slots, reserved ones included.
constexpr size_t SLOTS = sizeof(JNINativeInterface_) / sizeof(void*);

// The one method the library may look up: Buffer.isReadOnly().
char isReadOnlyMethod;

// One instantiation exists per slot, since a function reached through the table has no other way
// to know which slot it was called from.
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
    // The filling must come before the assignments below, as it overwrites the whole table,
    // including slots that have a working implementation.
    fillAborting(reinterpret_cast<void**>(&table_), std::make_index_sequence<SLOTS>());
    table_.FindClass = findClass;
    table_.ThrowNew = throwNew;
    table_.ExceptionCheck = exceptionCheck;
    table_.NewDirectByteBuffer = newDirectByteBuffer;
    table_.GetDirectBufferAddress = getDirectBufferAddress;
    table_.GetDirectBufferCapacity = getDirectBufferCapacity;
    table_.IsInstanceOf = isInstanceOf;
    table_.DeleteLocalRef = deleteLocalRef;
    table_.NewGlobalRef = newGlobalRef;
    table_.DeleteGlobalRef = deleteGlobalRef;
    table_.GetMethodID = getMethodID;
    table_.CallBooleanMethodA = callBooleanMethodA;
    table_.GetArrayLength = getArrayLength;
    table_.IsSameObject = isSameObject;
    table_.GetPrimitiveArrayCritical = getPrimitiveArrayCritical;
    table_.ReleasePrimitiveArrayCritical = releasePrimitiveArrayCritical;
    // The env points into this very object, and owner points back to it, so a FakeJni must stay at
    // one address; the header deletes copying.
    env_.env.functions = &table_;
    env_.owner = this;
}

// Defined here because destroying the unique_ptrs in objects_ needs the complete Object type,
// which the header only declares.
FakeJni::~FakeJni() = default;

FakeJni& FakeJni::of(JNIEnv* env) {
    return *reinterpret_cast<Env*>(env)->owner;  // env is the first member of an Env
}

// Compares addresses without dereferencing ref, so a null or foreign reference ends in the abort
// instead of being read. Results stay valid as objects_ grows: the vector moves its unique_ptrs,
// not the Objects.
FakeJni::Object* FakeJni::object(jobject ref) {
    for (auto& o : objects_)
        if (reinterpret_cast<jobject>(o.get()) == ref) return o.get();
    fprintf(stderr, "FakeJni: unknown object reference %p\n", static_cast<void*>(ref));
    abort();
}

// Pass critical as true only for the functions permitted inside a critical region. ThrowNew is not
// exempt from the exception check, so a second throw aborts before it can replace the first.
void FakeJni::enter(const char* function, bool critical) {
    ++calls_;
    if (!criticalHeld_.empty() && !critical) {
        fprintf(stderr, "FakeJni: %s called inside a critical region\n", function);
        abort();
    }
    // The few functions that JNI allows while an exception is pending.
    const std::string name = function;
    if (exceptionPending() && name != "ExceptionCheck" && name != "DeleteLocalRef" &&
        name != "DeleteGlobalRef") {
        fprintf(stderr, "FakeJni: %s called with an exception pending (%s)\n", function,
                pendingClass_.c_str());
        abort();
    }
}

jobject FakeJni::directBuffer(void* address, jlong capacity, const char* className,
                              bool readOnly) {
    auto o = std::make_unique<Object>();
    o->kind = Object::Buffer;
    o->address = address;
    // A heap buffer reports -1 whatever capacity was passed, which is JNI's answer for a buffer
    // that is not direct: directBuffer(nullptr, 16) yields -1.
    o->capacity = address ? capacity : -1;
    o->name = className;
    o->readOnly = readOnly;
    objects_.push_back(std::move(o));
    return reinterpret_cast<jobject>(objects_.back().get());
}

// A Java array holding exactly these values, in an allocation of exactly their size.
template <typename T>
jarray FakeJni::array(const std::vector<T>& values, std::unique_ptr<T[]> Object::*elements) {
    auto o = std::make_unique<Object>();
    // The kind must agree with the member that elements points to, because Object::elements()
    // later picks the storage by kind alone.
    o->kind = std::is_same<T, double>::value ? Object::DoubleArray : Object::FloatArray;
    o->length = values.size();
    (o.get()->*elements).reset(new T[values.size()]);
    std::copy(values.begin(), values.end(), (o.get()->*elements).get());
    objects_.push_back(std::move(o));
    return reinterpret_cast<jarray>(objects_.back().get());
}

jdoubleArray FakeJni::doubleArray(const std::vector<double>& values) {
    return static_cast<jdoubleArray>(array(values, &Object::doubles));
}

jfloatArray FakeJni::floatArray(const std::vector<float>& values) {
    return static_cast<jfloatArray>(array(values, &Object::floats));
}

// Returns a copy, so later writes to the array do not show in it. The reference must come from
// floatArray, as other objects have no floats behind it.
std::vector<float> FakeJni::floats(jfloatArray array) {
    Object* o = object(array);
    return std::vector<float>(o->floats.get(), o->floats.get() + o->length);
}

jclass JNICALL FakeJni::findClass(JNIEnv* env, const char* name) {
    FakeJni& jni = of(env);
    jni.enter("FindClass");
    // Reusing the stored class gives one reference per name, which keeps IsSameObject true for
    // repeated lookups. The kind test is needed because buffers store their class name in the same
    // field. An unknown name is created, so a lookup never fails.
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
    // A non-empty class name is what marks an exception as pending; the message may be empty.
    jni.pendingClass_ = jni.object(cls)->name;
    jni.pendingMessage_ = message ? message : "";
    return 0;
}

jboolean JNICALL FakeJni::exceptionCheck(JNIEnv* env) {
    FakeJni& jni = of(env);
    jni.enter("ExceptionCheck");
    return jni.exceptionPending() ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL FakeJni::newDirectByteBuffer(JNIEnv* env, void* address, jlong capacity) {
    FakeJni& jni = of(env);
    jni.enter("NewDirectByteBuffer");
    return jni.directBuffer(address, capacity);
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

jboolean JNICALL FakeJni::isInstanceOf(JNIEnv* env, jobject object, jclass cls) {
    FakeJni& jni = of(env);
    jni.enter("IsInstanceOf");
    const Object* o = jni.object(object);
    const std::string& name = jni.object(cls)->name;
    // Knows just the exact class and the common base: a java/nio/IntBuffer matches itself and
    // java/nio/Buffer, but not java/nio/ByteBuffer. Arrays and classes match nothing.
    return o->kind == Object::Buffer && (o->name == name || name == "java/nio/Buffer");
}

void JNICALL FakeJni::deleteLocalRef(JNIEnv* env, jobject ref) {
    FakeJni& jni = of(env);
    jni.enter("DeleteLocalRef");
    // The lookup only validates the reference; the object stays in objects_ and the reference
    // remains usable.
    jni.object(ref);
}

// A global reference is the object itself, counted.
jobject JNICALL FakeJni::newGlobalRef(JNIEnv* env, jobject object) {
    FakeJni& jni = of(env);
    jni.enter("NewGlobalRef");
    // The count per object catches surplus deletes, while the total lets a test look for leaks.
    ++jni.object(object)->globalRefs;
    ++jni.globalRefs_;
    return object;
}

void JNICALL FakeJni::deleteGlobalRef(JNIEnv* env, jobject ref) {
    FakeJni& jni = of(env);
    jni.enter("DeleteGlobalRef");
    Object* o = jni.object(ref);
    // After one NewGlobalRef, a second delete of the same object aborts here, even if other
    // objects still hold global references.
    if (o->globalRefs == 0) {
        fprintf(stderr, "FakeJni: DeleteGlobalRef of an object without a global reference\n");
        abort();
    }
    --o->globalRefs;
    --jni.globalRefs_;
}

jmethodID JNICALL FakeJni::getMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    FakeJni& jni = of(env);
    jni.enter("GetMethodID");
    // The lookup must go through the base class: asking for isReadOnly on java/nio/ByteBuffer
    // aborts.
    if (jni.object(cls)->name != "java/nio/Buffer" || std::string(name) != "isReadOnly" ||
        std::string(sig) != "()Z") {
        fprintf(stderr, "FakeJni: unexpected method %s%s\n", name, sig);
        abort();
    }
    // The variable's address serves as the method ID; its value is never read.
    return reinterpret_cast<jmethodID>(&isReadOnlyMethod);
}

jboolean JNICALL FakeJni::callBooleanMethodA(JNIEnv* env, jobject object, jmethodID method,
                                             const jvalue*) {
    FakeJni& jni = of(env);
    jni.enter("CallBooleanMethodA");
    if (method != reinterpret_cast<jmethodID>(&isReadOnlyMethod)) abort();
    return jni.object(object)->readOnly;
}

jsize JNICALL FakeJni::getArrayLength(JNIEnv* env, jarray array) {
    FakeJni& jni = of(env);
    jni.enter("GetArrayLength");
    return static_cast<jsize>(jni.object(array)->length);
}

jboolean JNICALL FakeJni::isSameObject(JNIEnv* env, jobject a, jobject b) {
    FakeJni& jni = of(env);
    jni.enter("IsSameObject");
    return a == b ? JNI_TRUE : JNI_FALSE;
}

// Critical regions may nest (JNI allows it); nothing but the critical functions may be called
// while one is held.
void* JNICALL FakeJni::getPrimitiveArrayCritical(JNIEnv* env, jarray array, jboolean* isCopy) {
    FakeJni& jni = of(env);
    jni.enter("GetPrimitiveArrayCritical", true);
    // A negative counter means no limit. After failCriticalAfter(1) the first call lowers 1 to 0
    // and succeeds, and later ones return null until the counter is set again. A failed call
    // records no region, so it must not be released.
    if (jni.criticalSuccessesLeft_ == 0) return nullptr;
    if (jni.criticalSuccessesLeft_ > 0) --jni.criticalSuccessesLeft_;
    // The caller gets the array's own storage, so its writes take effect at once and releasing
    // with JNI_ABORT does not undo them.
    if (isCopy) *isCopy = JNI_FALSE;
    void* elements = jni.object(array)->elements();
    jni.criticalHeld_.push_back(elements);
    return elements;
}

void JNICALL FakeJni::releasePrimitiveArrayCritical(JNIEnv* env, jarray array, void* elements,
                                                    jint mode) {
    FakeJni& jni = of(env);
    auto held = std::find(jni.criticalHeld_.begin(), jni.criticalHeld_.end(), elements);
    // The pointer must be held and also belong to this array: with two arrays held, releasing one
    // with the other's pointer aborts. JNI_COMMIT is refused too, since it would leave the region
    // open.
    if (held == jni.criticalHeld_.end() || elements != jni.object(array)->elements() ||
        (mode != 0 && mode != JNI_ABORT)) {
        fprintf(stderr, "FakeJni: ReleasePrimitiveArrayCritical does not match the Get\n");
        abort();
    }
    // Removes a single entry, so an array obtained twice stays held until its second release.
    jni.criticalHeld_.erase(held);
    jni.enter("ReleasePrimitiveArrayCritical", true);
}
