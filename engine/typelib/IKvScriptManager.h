#pragma once
#include "platform/com/com.h"

struct IStrColl;
struct IKvProject;
struct IKvParser;
struct IKvScriptPlugin;

// Merges one message text for the current record of a project's data
// source, with the built-in merge language or with a script language whose
// output then passes through the merge language.
struct IKvScriptManager : IDispatch {
  static constexpr IID iid = MakeGuid("{3318460B-4B3B-4549-94C4-1304A71C82AA}");
  virtual HRESULT Parse() = 0;
  virtual HRESULT get_Text(Bstr* out) = 0;
  virtual HRESULT put_Text(const Bstr& v) = 0;
  virtual HRESULT get_Engines(IStrColl** out) = 0;
  virtual HRESULT get_DefaultEngine(Bstr* out) = 0;
  virtual HRESULT put_DefaultEngine(const Bstr& v) = 0;
  virtual HRESULT get_Project(IKvProject** out) = 0;
  virtual HRESULT putref_Project(IKvProject* p) = 0;
  virtual HRESULT get_Parser(IKvParser** out) = 0;
  virtual HRESULT get_ErrorLine(LONG* out) = 0;
  virtual HRESULT get_ErrorCol(LONG* out) = 0;
  virtual HRESULT get_ScriptPlugin(IKvScriptPlugin** out) = 0;
};

namespace dispid::KvScriptManager {
constexpr DISPID Parse = 1, Text = 2, Engines = 3, DefaultEngine = 4, Project = 5, Parser = 6, ErrorLine = 7,
                 ErrorCol = 8, ScriptPlugin = 9;
}
