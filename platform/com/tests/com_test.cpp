/*
 * Checks the COM layer through small local classes: GUID text, HRESULT arithmetic, interface
 * lookup and reference counts, per-thread error information, connection points and string
 * conversion. FooBar, Sink and Source are built on the same ComObject template that real objects
 * use, so the tests exercise its QueryInterface and Release directly. The tests share one global,
 * g_destroyed, which the reference count test resets before it counts.
 */
#include <gtest/gtest.h>

#include "platform/com/com.h"

namespace {

struct IFoo : IUnknown {
  static constexpr IID iid = MakeGuid("{11111111-2222-3333-4444-555555555555}");
  virtual int Foo() = 0;
};
struct IBar : IDispatch {
  static constexpr IID iid = MakeGuid("{66666666-7777-8888-9999-AAAAAAAAAAAA}");
  virtual int Bar() = 0;
};

int g_destroyed = 0;

// IFoo is listed first, so it is the base that answers for IUnknown; IDispatch is reached through
// the IBar entry, the only one that derives from it.
class FooBar final : public ComObject<FooBar, IFoo, NoLateBinding<IBar>> {
 public:
  ~FooBar() override { ++g_destroyed; }
  int Foo() override { return 1; }
  int Bar() override { return 2; }
};

TEST(Guid, FormatsAndParsesAsComDoes) {
  constexpr GUID g = MakeGuid("{745147F1-A0E3-4B13-9C41-2390854E89FF}");
  EXPECT_EQ(g.Data1, 0x745147F1u);
  EXPECT_EQ(g.Data2, 0xA0E3);
  EXPECT_EQ(g.Data3, 0x4B13);
  EXPECT_EQ(g.Data4[0], 0x9C);
  // Data4 keeps the last two groups byte by byte in text order, so index 0 is 9C and index 7 is
  // the final FF.
  EXPECT_EQ(g.Data4[7], 0xFF);
  EXPECT_EQ(g.ToString(), "{745147F1-A0E3-4B13-9C41-2390854E89FF}");
  auto lower = GUID::Parse(std::string_view("{745147f1-a0e3-4b13-9c41-2390854e89ff}"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, g);
  // The braces are optional when parsing.
  EXPECT_TRUE(GUID::Parse(std::string_view("745147F1-A0E3-4B13-9C41-2390854E89FF")));
  // In turn: no text, braces alone, one digit short, a plus sign where a hyphen belongs, and a G
  // among the hex digits.
  for (const char* bad : {"", "{}", "{745147F1-A0E3-4B13-9C41-2390854E89F}", "{745147F1-A0E3-4B13-9C41+2390854E89FF}",
                          "{745147G1-A0E3-4B13-9C41-2390854E89FF}"})
    EXPECT_FALSE(GUID::Parse(std::string_view(bad))) << bad;
  GUID a = GUID::Create(), b = GUID::Create();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(GUID::Parse(std::string_view(a.ToString())), a);
}

TEST(Hresult, ValuesAndFacilityLayout) {
  EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
  // 2 | (7 << 16) | 0x80000000 gives 0x80070002.
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(2)), 0x80070002u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  // The upper half is 0xC502; the 13-bit mask drops its top bits and leaves 0x502.
  EXPECT_EQ(HRESULT_FACILITY(MakeHresult(0xC5021001)), 0x502u);
  EXPECT_EQ(HRESULT_CODE(MakeHresult(0xC5021001)), 0x1001u);
  EXPECT_TRUE(FAILED(E_INVALIDARG));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(ComObject, QueryInterfaceAndReferenceCounts) {
  g_destroyed = 0;
  {
    ComPtr<FooBar> obj = FooBar::Create();
    EXPECT_EQ(obj->RefCount(), 1u);
    ComPtr<IFoo> foo;
    ASSERT_EQ(obj.As(&foo), S_OK);
    EXPECT_EQ(foo->Foo(), 1);
    ComPtr<IBar> bar = foo.As<IBar>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->Bar(), 2);
    ComPtr<IDispatch> disp = foo.As<IDispatch>();
    ASSERT_TRUE(disp);
    DISPID id = 0;
    EXPECT_EQ(disp->GetIDsOfNames(u"Bar", &id), DISP_E_UNKNOWNNAME);
    ComPtr<IUnknown> u1 = foo.As<IUnknown>(), u2 = bar.As<IUnknown>();
    // COM requires one IUnknown pointer per object whichever interface is asked, because clients
    // compare those pointers to tell objects apart.
    EXPECT_EQ(u1.get(), u2.get());  // one identity
    ComPtr<IClassFactory> none;
    EXPECT_EQ(obj.As(&none), E_NOINTERFACE);
    EXPECT_FALSE(none);
    // obj, foo, bar, disp, u1 and u2 hold one reference each; the failed query for none added
    // nothing.
    EXPECT_EQ(obj->RefCount(), 6u);
  }
  // Leaving the block released all six references, and only the last of them may delete the
  // object.
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ErrorInfo, ReadingClearsTheThreadsObject) {
  kv::SetError(Bstr(u"Something failed"), Bstr(u"Source\r\n"));
  ComPtr<IErrorInfo> e;
  ASSERT_EQ(GetErrorInfo(0, e.ReleaseAndGetAddressOf()), S_OK);
  Bstr d, s;
  e->GetDescription(&d);
  e->GetSource(&s);
  EXPECT_EQ(d, u"Something failed");
  EXPECT_EQ(s, u"Source\r\n");
  // The first read took the object away from the thread, so a second one finds nothing.
  // ReleaseAndGetAddressOf has already emptied e, so it stays null.
  EXPECT_EQ(GetErrorInfo(0, e.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_FALSE(e);
  // Per thread: another thread does not see this one's object.
  kv::SetError(Bstr(u"mine"), Bstr(u"x"));
  // Starts as true so that the check below passes only if the thread really wrote false; join
  // makes the value ready to read.
  bool other = true;
  std::thread([&] { other = kv::HasErrorInfo(); }).join();
  EXPECT_FALSE(other);
  EXPECT_EQ(kv::TakeErrorDescription(), u"mine");
}

struct ISink : IUnknown {
  static constexpr IID iid = MakeGuid("{0F0F0F0F-1111-2222-3333-444444444444}");
};
class Sink final : public ComObject<Sink, ISink> {};

class Source final : public ComObject<Source, IConnectionPointContainer> {
 public:
  Source() { cp_ = kv::ConnectionPoint::Create(this, ISink::iid); }
  // A client may hold the connection point it got from FindConnectionPoint for longer than the
  // source lives, so the source detaches from it before going away.
  ~Source() override { cp_->Detach(); }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (riid != ISink::iid) return CONNECT_E_NOCONNECTION;
    // The temporary holds its own reference and drops it at the end of the statement; CopyTo adds
    // the one the caller receives.
    return ComPtr<IConnectionPoint>(cp_.get()).CopyTo(out);
  }
  ComPtr<kv::ConnectionPoint> cp_;
};

TEST(ConnectionPoint, AdviseAndUnadviseByCookie) {
  auto src = Source::Create();
  auto s1 = Sink::Create(), s2 = Sink::Create();
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(kv::AtlAdvise(src.get(), s1.get(), ISink::iid, &c1), S_OK);
  ASSERT_EQ(kv::AtlAdvise(src.get(), s2.get(), ISink::iid, &c2), S_OK);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(src->cp_->Sinks().size(), 2u);
  EXPECT_EQ(kv::AtlUnadvise(src.get(), ISink::iid, c1), S_OK);
  // A cookie works once: the second call finds no connection under it.
  EXPECT_EQ(kv::AtlUnadvise(src.get(), ISink::iid, c1), CONNECT_E_NOCONNECTION);
  auto sinks = src->cp_->Sinks();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].get(), static_cast<IUnknown*>(s2.get()));
  // A sink that answers neither the outgoing interface nor IDispatch.
  class FooOnly final : public ComObject<FooOnly, IFoo> {
   public:
    int Foo() override { return 3; }
  };
  auto other = FooOnly::Create();
  DWORD c3 = 0;
  EXPECT_EQ(kv::AtlAdvise(src.get(), other.get(), ISink::iid, &c3), CONNECT_E_CANNOTCONNECT);
}

TEST(Bstr, NullAndEmptyAndUtf8) {
  Bstr n;
  EXPECT_TRUE(n.IsNull());
  Bstr e(u"");
  EXPECT_FALSE(e.IsNull());
  // A null string equals an empty one, so only IsNull tells them apart.
  EXPECT_EQ(n, e);
  Bstr s = Bstr::FromUtf8("Grüße 😀");
  // Five letters, a space and two units for the emoji make 8 UTF-16 units.
  EXPECT_EQ(s.length(), 8u);  // the emoji is a surrogate pair
  EXPECT_EQ(s.ToUtf8(), "Grüße 😀");
  // The invalid byte becomes U+FFFD and decoding goes on with the next one. The literals are split
  // because a hex escape would otherwise swallow the letter a as another digit.
  EXPECT_EQ(kv::Utf8ToUtf16("\xff" "a"), u"\xFFFD" u"a");
}

}  // namespace
