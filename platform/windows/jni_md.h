/* Machine-dependent JNI definitions for 64-bit Windows, used with the JDK's own jni.h so that
   the Windows libraries cross-build without a Windows JDK. */
#ifndef ZELK_WINDOWS_JNI_MD_H
#define ZELK_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
/* The Windows JNI calling convention; x86-64 has only one, so this changes nothing there. */
#define JNICALL __stdcall

/* long is 32 bits on Windows, so jint is int and jlong is long long. */
typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
