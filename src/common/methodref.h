#pragma once
// A method reference: an object bound to one of its member functions, as the event properties and
// callbacks of the field stack are. Unlike std::function it can be compared, by object and by
// routine, which the tags and drivers rely on to recognise their own callbacks.

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

namespace qorvil {

template <class Signature>
class TMethod;

template <class R, class... Args>
class TMethod<R(Args...)> {
public:
    TMethod() = default;

    // Binds Object's member Routine. Object may be null only together with a null Routine.
    template <class C, class M>
    TMethod(C* Object, M Routine) requires std::is_member_function_pointer_v<M>
        : FData(MostDerived(Object)), FInvoke(&Invoke<C, M>) {
        static_assert(sizeof(M) <= sizeof(FCode), "member function pointer too large");
        if (Object == nullptr || Routine == nullptr) {
            *this = TMethod();
            return;
        }
        FObject = Object;
        std::memcpy(FCode.data(), &Routine, sizeof(M));
    }

    explicit operator bool() const { return FInvoke != nullptr; }

    R operator()(Args... args) const {
        if (FInvoke == nullptr) throw std::bad_function_call();
        return FInvoke(FObject, FCode.data(), std::forward<Args>(args)...);
    }

    // The object the method is bound to, as the address of its most derived object, so that a
    // tag can compare it with itself whatever base class the callback was bound through.
    const void* Data() const { return FData; }

    friend bool operator==(const TMethod& A, const TMethod& B) {
        return A.FData == B.FData && A.FInvoke == B.FInvoke && A.FCode == B.FCode;
    }

private:
    template <class C>
    static const void* MostDerived(C* Object) {
        if constexpr (std::is_polymorphic_v<C>) {
            return dynamic_cast<const void*>(Object);
        } else {
            return Object;
        }
    }

    template <class C, class M>
    static R Invoke(void* Object, const std::byte* Code, Args... args) {
        M routine;
        std::memcpy(&routine, Code, sizeof(M));
        return (static_cast<C*>(Object)->*routine)(std::forward<Args>(args)...);
    }

    void* FObject = nullptr;
    const void* FData = nullptr;
    R (*FInvoke)(void*, const std::byte*, Args...) = nullptr;
    std::array<std::byte, 2 * sizeof(void*)> FCode{};
};

}  // namespace qorvil
