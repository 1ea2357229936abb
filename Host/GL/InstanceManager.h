#pragma once

#include <Host/GL/Recorder.h>

#include <memory>
#include <typeindex>
#include <typeinfo>

namespace Tessaron
{
	namespace GL
	{
		/// Shared per-context helper objects (pipelines, samplers), one instance per type and GL
		/// context. In this host a context is the calling thread's `Recorder`: `lookup` on one
		/// thread always returns the same object until `Recorder::resetInstances`.
		class InstanceManagerBase
		{
		public:
			/// The instance of T for the current context, default-constructed on first use.
			/// Valid until the context's instances are reset or its thread ends.
			template <class T>
			static T& lookup()
			{
				auto instance = Recorder::current().instance(std::type_index(typeid(T)),
				                                             [] { return std::shared_ptr<void>(std::make_shared<T>()); });
				return *static_cast<T*>(instance.get());
			}
		};
	}
}
