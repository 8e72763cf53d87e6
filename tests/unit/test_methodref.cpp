/*
 * Checks TMethod, which binds an object pointer to a member routine and is called like a function.
 * The tests cover five behaviours: an unbound method is empty and throws; a call reaches the
 * object's current state through virtual dispatch; two methods are equal only for the same object
 * and routine; Data gives the whole object's address even when the method was bound through the
 * second base, IFace, of TDerived.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/methodref.h"

namespace qorvil {
namespace {

class IFace {
public:
    virtual ~IFace() = default;
    virtual int Value() = 0;
};

class TBase {
public:
    virtual ~TBase() = default;
    int Add(int V) { return FBase + V; }
    int Twice(int V) { return 2 * V; }
    virtual int Tag(int) { return 1; }
    int FBase = 10;
};

class TDerived : public TBase, public IFace {
public:
    int Value() override { return 42; }
    int Tag(int) override { return 2; }
};

using TIntMethod = TMethod<int(int)>;

// A default TMethod tests false and throws std::bad_function_call when called; binding to a null
// object also yields an empty method.
TEST(MethodRef, EmptyUntilAssignedAndRefusesToBeCalled) {
    TIntMethod method;
    EXPECT_FALSE(method);
    EXPECT_THROW(method(1), std::bad_function_call);
    TBase* none = nullptr;
    EXPECT_FALSE(TIntMethod(none, &TBase::Add));
}

// FBase changes after binding and the call returns 100 + 5, so the method reaches the object
// itself.
TEST(MethodRef, CallsTheBoundMemberOnItsObject) {
    TBase object;
    TIntMethod method(&object, &TBase::Add);
    object.FBase = 100;
    EXPECT_EQ(method(5), 105);
}

TEST(MethodRef, VirtualMembersDispatchToTheObjectsOverride) {
    TDerived object;
    EXPECT_EQ(TIntMethod(static_cast<TBase*>(&object), &TBase::Tag)(0), 2);
}

// Two default, empty methods compare equal.
TEST(MethodRef, EqualOnlyForTheSameObjectAndTheSameRoutine) {
    TBase a;
    TBase b;
    EXPECT_EQ(TIntMethod(&a, &TBase::Add), TIntMethod(&a, &TBase::Add));
    EXPECT_NE(TIntMethod(&a, &TBase::Add), TIntMethod(&b, &TBase::Add));
    EXPECT_NE(TIntMethod(&a, &TBase::Add), TIntMethod(&a, &TBase::Twice));
    EXPECT_EQ(TIntMethod(), TIntMethod());
}

// Bound through IFace* and through TBase* of the same TDerived, both methods report Data equal to
// &object.
TEST(MethodRef, DataIsTheObjectWhateverBaseItWasBoundThrough) {
    TDerived object;
    IFace* asInterface = &object;
    TMethod<int()> viaInterface(asInterface, &IFace::Value);
    TIntMethod viaBase(static_cast<TBase*>(&object), &TBase::Add);
    EXPECT_EQ(viaInterface.Data(), viaBase.Data());
    EXPECT_EQ(viaInterface.Data(), static_cast<const void*>(&object));
    EXPECT_EQ(viaInterface(), 42);
}

}  // namespace
}  // namespace qorvil
