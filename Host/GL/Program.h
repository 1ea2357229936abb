#pragma once

#include <Host/Core/Types.h>

#include <memory>
#include <string>

namespace Tessaron
{
	namespace GL
	{
		class Sampler;

		/// A shader program. Its sources come from the resource repositories (`Resource::query`
		/// with "Repository/name" paths); this host checks only that both exist and are not empty.
		/// Recorded: "Program.create" (vertex path, fragment path, defines, options),
		/// "Program.enable", "Program.disable", "Program.setArgument" (name, then the value: a
		/// texture as texture id, min and mag filter; scalars as text; vectors and matrices as one
		/// array), "Program.unbindImages" (flag). Not thread-safe; used on its context's thread.
		class Program
		{
		public:
			Program(Program const&) = delete;
			Program& operator=(Program const&) = delete;
			~Program();

			/// A program from a vertex and a fragment shader; null when either source is missing
			/// or empty, or while the compile-failure switch is on. `defines` and `options` are
			/// kept and recorded.
			static std::unique_ptr<Program> createVertexFragment(std::string const& vertexShader, std::string const& fragmentShader,
			                                                     std::string const& defines = std::string(), int options = 0);

			/// Test switch: while on, every program creation fails. Process-wide, thread-safe.
			static void setFailCompilationForTesting(bool fail);
			static bool failCompilationForTesting();

			void enable();
			void disable();
			bool isEnabled() const { return m_enabled; }

			/// Binds a texture (an id such as `SharedImage::gl()`) to the sampler uniform `name`.
			void setArgument(std::string const& name, unsigned texture, Sampler const& sampler);
			void setArgument(std::string const& name, Vector3d const& value);
			void setArgument(std::string const& name, Vector4d const& value);
			void setArgument(std::string const& name, Matrix4d const& value);
			void setArgument(std::string const& name, double value);
			void setArgument(std::string const& name, int value);
			/// Releases the textures bound with `setArgument`; `all` also those bound elsewhere.
			void unbindImages(bool all = false);

			std::string const& vertexSource() const { return m_vertexSource; }
			std::string const& fragmentSource() const { return m_fragmentSource; }
			std::string const& defines() const { return m_defines; }
			int options() const { return m_options; }

		private:
			Program(std::string vertexSource, std::string fragmentSource, std::string defines, int options);

			std::string m_vertexSource;
			std::string m_fragmentSource;
			std::string m_defines;
			int m_options = 0;
			bool m_enabled = false;
		};
	}
}
