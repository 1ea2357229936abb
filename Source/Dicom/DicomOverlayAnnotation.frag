#version 330 core
// DICOM overlay plane: bitmap texels holding 1 take the annotation's colour; all others are
// discarded so that the image below stays visible. Used with the host's fixed-function vertex
// stage, which passes the texture coordinate of attribute 1 on as `texCoord`.

in vec2 texCoord;

uniform sampler2D overlay;    // one 8-bit channel holding 0 or 1, sampled nearest
uniform vec3 color;

out vec4 fragColor;

void main()
{
	// A normalised 8-bit 1 reads as 1/255, so any value above zero is a set bit.
	if (texture(overlay, texCoord).r <= 0.0)
		discard;
	fragColor = vec4(color, 1.0);
}
