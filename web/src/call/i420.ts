// Raw pictures from the program: "I420", width and height (32-bit little-endian), then the
// luminance plane and the two half-size chroma planes (blue difference first). Drawn with WebGL,
// converted with BT.601 limited range in the shader.
export interface I420Picture {
  width: number;
  height: number;
  y: Uint8Array;
  u: Uint8Array;
  v: Uint8Array;
}

const HEADER = 12;

// The picture, or null when the bytes are not a valid raw picture (odd or tiny sizes, a length
// that does not match the header).
export function parseI420(bytes: Uint8Array): I420Picture | null {
  if (bytes.length < HEADER) return null;
  if (bytes[0] !== 0x49 || bytes[1] !== 0x34 || bytes[2] !== 0x32 || bytes[3] !== 0x30) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(4, true);
  const height = view.getUint32(8, true);
  if (width < 2 || height < 2 || width % 2 !== 0 || height % 2 !== 0) return null;
  const luma = width * height;
  const chroma = (width / 2) * (height / 2);
  if (bytes.length !== HEADER + luma + 2 * chroma) return null;
  return {
    width,
    height,
    y: bytes.subarray(HEADER, HEADER + luma),
    u: bytes.subarray(HEADER + luma, HEADER + luma + chroma),
    v: bytes.subarray(HEADER + luma + chroma),
  };
}

const VERTEX = `
attribute vec2 corner;
varying vec2 at;
void main() {
  at = vec2((corner.x + 1.0) / 2.0, (1.0 - corner.y) / 2.0);
  gl_Position = vec4(corner, 0.0, 1.0);
}`;

const FRAGMENT = `
precision mediump float;
varying vec2 at;
uniform sampler2D yPlane;
uniform sampler2D uPlane;
uniform sampler2D vPlane;
void main() {
  float y = 1.164 * (texture2D(yPlane, at).r - 16.0 / 256.0);
  float u = texture2D(uPlane, at).r - 0.5;
  float v = texture2D(vPlane, at).r - 0.5;
  gl_FragColor = vec4(y + 1.596 * v, y - 0.813 * v - 0.391 * u, y + 2.018 * u, 1.0);
}`;

// Draws raw pictures on one canvas. null when the canvas offers no WebGL.
export class I420Drawer {
  private readonly textures: WebGLTexture[] = [];

  private constructor(private readonly gl: WebGLRenderingContext) {}

  static create(canvas: HTMLCanvasElement): I420Drawer | null {
    const gl = canvas.getContext("webgl", { preserveDrawingBuffer: true, antialias: false });
    if (!gl) return null;
    const drawer = new I420Drawer(gl);
    return drawer.setUp() ? drawer : null;
  }

  private setUp(): boolean {
    const gl = this.gl;
    const shader = (type: number, source: string) => {
      const s = gl.createShader(type);
      if (!s) return null;
      gl.shaderSource(s, source);
      gl.compileShader(s);
      return gl.getShaderParameter(s, gl.COMPILE_STATUS) ? s : null;
    };
    const vs = shader(gl.VERTEX_SHADER, VERTEX);
    const fs = shader(gl.FRAGMENT_SHADER, FRAGMENT);
    const program = gl.createProgram();
    if (!vs || !fs || !program) return false;
    gl.attachShader(program, vs);
    gl.attachShader(program, fs);
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return false;
    gl.useProgram(program);
    const corners = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, corners);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const corner = gl.getAttribLocation(program, "corner");
    gl.enableVertexAttribArray(corner);
    gl.vertexAttribPointer(corner, 2, gl.FLOAT, false, 0, 0);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    ["yPlane", "uPlane", "vPlane"].forEach((name, unit) => {
      const texture = gl.createTexture();
      if (!texture) return;
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.uniform1i(gl.getUniformLocation(program, name), unit);
      this.textures.push(texture);
    });
    return this.textures.length === 3;
  }

  // False when the bytes are not a raw picture or the drawing failed.
  draw(bytes: Uint8Array): boolean {
    const picture = parseI420(bytes);
    if (!picture) return false;
    const gl = this.gl;
    const canvas = gl.canvas as HTMLCanvasElement;
    if (canvas.width !== picture.width || canvas.height !== picture.height) {
      canvas.width = picture.width;
      canvas.height = picture.height;
    }
    gl.viewport(0, 0, picture.width, picture.height);
    const planes: [Uint8Array, number, number][] = [
      [picture.y, picture.width, picture.height],
      [picture.u, picture.width / 2, picture.height / 2],
      [picture.v, picture.width / 2, picture.height / 2],
    ];
    planes.forEach(([plane, w, h], unit) => {
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, this.textures[unit]);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, w, h, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, plane);
    });
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    return gl.getError() === gl.NO_ERROR;
  }
}
