// A JNIEnv without a JVM, for driving the native methods from C++ tests: direct buffers and
// double arrays are plain C++ objects, exceptions are recorded, and every JNI function the
// library is not expected to call aborts with its slot number.
#pragma once

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

class FakeJni {
public:
    FakeJni();
    ~FakeJni();
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env() { return &env_.env; }

    // A direct buffer over memory the test owns (address null: a heap buffer), of the given
    // java.nio class, whose capacity counts elements of that class.
    jobject directBuffer(void* address, jlong capacity,
                         const char* className = "java/nio/ByteBuffer", bool readOnly = false);
    // A Java double[] or float[] holding exactly these values, in an allocation of exactly their
    // size; and a float[]'s current values.
    jdoubleArray doubleArray(const std::vector<double>& values);
    jfloatArray floatArray(const std::vector<float>& values);
    std::vector<float> floats(jfloatArray array);

    // Makes the next GetPrimitiveArrayCritical calls fail after `successes` more succeed.
    void failCriticalAfter(int successes) { criticalSuccessesLeft_ = successes; }

    // The pending exception, if any: class name and message; clearing it.
    bool exceptionPending() const { return !pendingClass_.empty(); }
    std::string pendingClass() const { return pendingClass_; }
    std::string pendingMessage() const { return pendingMessage_; }
    void clearException() { pendingClass_.clear(); pendingMessage_.clear(); }

    long callCount() const { return calls_; }
    // Global references created and not yet deleted.
    int globalRefCount() const { return globalRefs_; }

private:
    struct Object;
    template <typename T>
    jarray array(const std::vector<T>& values, std::unique_ptr<T[]> Object::*elements);
    static FakeJni& of(JNIEnv* env);
    Object* object(jobject ref);
    void enter(const char* function, bool critical = false);

    static jclass JNICALL findClass(JNIEnv* env, const char* name);
    static jint JNICALL throwNew(JNIEnv* env, jclass cls, const char* message);
    static jboolean JNICALL exceptionCheck(JNIEnv* env);
    static jboolean JNICALL isSameObject(JNIEnv* env, jobject a, jobject b);
    static jobject JNICALL newDirectByteBuffer(JNIEnv* env, void* address, jlong capacity);
    static void* JNICALL getDirectBufferAddress(JNIEnv* env, jobject buffer);
    static jlong JNICALL getDirectBufferCapacity(JNIEnv* env, jobject buffer);
    static jboolean JNICALL isInstanceOf(JNIEnv* env, jobject object, jclass cls);
    static void JNICALL deleteLocalRef(JNIEnv* env, jobject ref);
    static jobject JNICALL newGlobalRef(JNIEnv* env, jobject object);
    static void JNICALL deleteGlobalRef(JNIEnv* env, jobject ref);
    static jmethodID JNICALL getMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig);
    static jboolean JNICALL callBooleanMethodA(JNIEnv* env, jobject object, jmethodID method,
                                               const jvalue* args);
    static jsize JNICALL getArrayLength(JNIEnv* env, jarray array);
    static void* JNICALL getPrimitiveArrayCritical(JNIEnv* env, jarray array, jboolean* isCopy);
    static void JNICALL releasePrimitiveArrayCritical(JNIEnv* env, jarray array, void* elements,
                                                      jint mode);

    // The env handed to the library, with the way back to its FakeJni.
    struct Env {
        JNIEnv env;
        FakeJni* owner;
    };
    JNINativeInterface_ table_;
    Env env_;
    std::vector<std::unique_ptr<Object>> objects_;
    std::string pendingClass_;
    std::string pendingMessage_;
    std::vector<void*> criticalHeld_;
    int criticalSuccessesLeft_ = -1;
    long calls_ = 0;
    int globalRefs_ = 0;
};
